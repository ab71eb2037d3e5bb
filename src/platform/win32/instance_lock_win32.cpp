#include <windows.h>

#include "platform/instance_lock.h"
#include "base/win32/wstr.h"

namespace ronavi::platform {

std::string instance_lock_name(const std::string&) { return "Local\\Ronavi-GUI"; }

std::intptr_t instance_lock_create(const std::string& name, unsigned long& last_error) {
  HANDLE h = CreateMutexW(nullptr, FALSE, wstr::widen(name).c_str());
  last_error = GetLastError();
  if (h == nullptr) return NO_LOCK_HANDLE;
  return reinterpret_cast<std::intptr_t>(h);
}

bool instance_lock_close(std::intptr_t handle) {
  if (handle == NO_LOCK_HANDLE) return false;
  return CloseHandle(reinterpret_cast<HANDLE>(handle)) != 0;
}

}  // namespace ronavi::platform
