// The installer's start on Windows: CreateProcessW with the (quoted) path
// as the whole command line, detached, in a new process group, inheriting
// no handle.

#include <windows.h>

// Codes that the mingw-w64 headers do not name (documented Win32 values).
#ifndef ERROR_VIRUS_INFECTED
#define ERROR_VIRUS_INFECTED 225L
#endif
#ifndef ERROR_VIRUS_DELETED
#define ERROR_VIRUS_DELETED 226L
#endif
#ifndef ERROR_ELEVATION_REQUIRED
#define ERROR_ELEVATION_REQUIRED 740L
#endif

#include "platform/detached.h"
#include "base/win32/wstr.h"

namespace ronavi::platform {

namespace {
// Not every SDK names these.
constexpr DWORD kVirusInfected = 225, kVirusDeleted = 226, kElevationRequired = 740;
}  // namespace

DetachedStart start_detached(const std::string& program) {
  DetachedStart out;
  std::wstring wpath = wstr::widen(program);
  std::wstring cmd = wpath.find(L' ') != std::wstring::npos ? L"\"" + wpath + L"\"" : wpath;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi)) {
    DWORD e = GetLastError();
    out.error = "CreateProcessW error " + std::to_string(e);
    out.status = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? DetachedStart::Status::missing
                 : e == ERROR_ACCESS_DENIED || e == kVirusInfected || e == kVirusDeleted || e == kElevationRequired ||
                         e == ERROR_BAD_EXE_FORMAT
                     ? DetachedStart::Status::refused
                     : DetachedStart::Status::failed;
    return out;
  }
  out.status = DetachedStart::Status::started;
  out.pid = static_cast<long>(pi.dwProcessId);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return out;
}

}  // namespace ronavi::platform
