#include <windows.h>

#include "platform/threadname.h"
#include "base/win32/wstr.h"

namespace ronavi::platform {
void set_thread_name(const std::string& name) {
  // SetThreadDescription exists from Windows 10 1607 on: looked up, not linked.
  using Fn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE k = GetModuleHandleW(L"kernel32.dll");
  auto fn = k ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(k, "SetThreadDescription"))) : nullptr;
  if (fn) fn(GetCurrentThread(), wstr::widen(name).c_str());
}
}  // namespace ronavi::platform
