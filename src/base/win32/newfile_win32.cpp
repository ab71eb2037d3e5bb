#include <windows.h>

#include <algorithm>
#include <system_error>

#include "base/newfile.h"
#include "base/win32/wstr.h"

namespace ronavi::files {

namespace {

// All of `bytes` to `h`, flushed, then closed; 0 or the first error.
DWORD write_all_and_close(HANDLE h, std::string_view bytes) {
  DWORD err = 0;
  size_t off = 0;
  while (off < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - off, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, bytes.data() + off, chunk, &written, nullptr)) {
      err = GetLastError();
      break;
    }
    off += written;
  }
  if (!err && !FlushFileBuffers(h)) err = GetLastError();
  CloseHandle(h);
  return err;
}

}  // namespace

bool write_new_file(const std::string& path, std::string_view bytes) {
  std::wstring wpath = wstr::widen(path);
  HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) return false;
    throw std::system_error(static_cast<int>(e), std::system_category(), "create " + path);
  }
  if (DWORD err = write_all_and_close(h, bytes)) {
    DeleteFileW(wpath.c_str());
    throw std::system_error(static_cast<int>(err), std::system_category(), "write " + path);
  }
  return true;
}

void write_in_place(const std::string& path, std::string_view bytes) {
  HANDLE h = CreateFileW(wstr::widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "open " + path);
  if (DWORD err = write_all_and_close(h, bytes))
    throw std::system_error(static_cast<int>(err), std::system_category(), "write " + path);
}

}  // namespace ronavi::files
