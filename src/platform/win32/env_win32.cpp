#include <windows.h>

#include <vector>

#include "base/win32/wstr.h"
#include "platform/env.h"

namespace ronavi::platform {

using wstr::narrow;
using wstr::widen;

std::optional<std::string> env_get(const std::string& name) {
  std::wstring wname = widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  // The first call counts the terminator and the second does not: "abc" gives n = 4 and got = 3,
  // so the resize drops the zero.
  std::wstring buf(n, L'\0');
  DWORD got = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  buf.resize(got);
  return narrow(buf);
}

void env_set(const std::string& name, const std::string& value) {
  // Both the Win32 block (children) and the CRT copy (getenv users).
  SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
  _wputenv_s(widen(name).c_str(), widen(value).c_str());
}

void env_unset(const std::string& name) {
  SetEnvironmentVariableW(widen(name).c_str(), nullptr);
  // An empty value is how the CRT call removes a variable.
  _wputenv_s(widen(name).c_str(), L"");
}

std::string home_dir() {
  if (auto v = env_get("USERPROFILE"); v && !v->empty()) return *v;
  auto d = env_get("HOMEDRIVE"), p = env_get("HOMEPATH");
  if (d && p) return *d + *p;
  return {};
}

std::string local_data_dir() {
  if (auto l = env_get("LOCALAPPDATA"); l && !l->empty()) return *l;
  return home_dir() + "\\AppData\\Local";
}

std::string login_name() {
  wchar_t buf[257];
  DWORD n = 257;
  if (!GetUserNameW(buf, &n) || n == 0) return {};
  return narrow(std::wstring(buf, n - 1));  // n counts the terminator
}

std::string temp_dir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::wstring w(buf, n);
  while (!w.empty() && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
  return narrow(w);
}

std::string executable_path() {
  std::vector<wchar_t> buf(32768);
  // A failed call returns 0 and so yields an empty path.
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  return narrow(std::wstring_view(buf.data(), n));
}

long process_id() { return static_cast<long>(GetCurrentProcessId()); }

// A console (or a pipe from one) on the standard error handle; a GUI start
// from the Start menu has none.
bool stderr_is_terminal() {
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  return ::GetFileType(h) == FILE_TYPE_CHAR && ::GetConsoleMode(h, &mode) != 0;
}

}  // namespace ronavi::platform
