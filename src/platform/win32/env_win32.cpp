#include <windows.h>

#include <system_error>
#include <vector>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/win32/wstr.h"

namespace ronavi::platform {
namespace win32 {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace win32

using win32::narrow;
using win32::widen;

std::optional<std::string> env_get(const std::string& name) {
  std::wstring wname = widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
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
  _wputenv_s(widen(name).c_str(), L"");
}

std::string home_dir() {
  if (auto v = env_get("USERPROFILE"); v && !v->empty()) return *v;
  auto d = env_get("HOMEDRIVE"), p = env_get("HOMEPATH");
  if (d && p) return *d + *p;
  return {};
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
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  return narrow(std::wstring_view(buf.data(), n));
}

long process_id() { return static_cast<long>(GetCurrentProcessId()); }

void replace_file(const std::string& from, const std::string& to) {
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "MoveFileExW " + from + " -> " + to);
  }
}

AppendFile::~AppendFile() { close(); }

bool AppendFile::open(const std::string& path) {
  close();
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end of
  // the file, which keeps lines of two processes whole. Read access is only
  // there because LockFileEx wants it. Sharing delete lets others rotate.
  HANDLE h = CreateFileW(widen(path).c_str(), FILE_APPEND_DATA | GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  handle_ = h;
  return true;
}

void AppendFile::close() {
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
}

bool AppendFile::is_open() const { return handle_ != nullptr; }

bool AppendFile::append(std::string_view bytes) {
  if (!handle_) return false;
  DWORD written = 0;
  if (!WriteFile(static_cast<HANDLE>(handle_), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
    return false;
  return written == bytes.size();
}

std::int64_t AppendFile::size() const {
  if (!handle_) return -1;
  LARGE_INTEGER li;
  if (!GetFileSizeEx(static_cast<HANDLE>(handle_), &li)) return -1;
  return static_cast<std::int64_t>(li.QuadPart);
}

namespace {
// Windows byte-range locks are mandatory for the range they cover, so the
// lock sits on one byte far beyond any real data: appends and readers are
// never refused, while lockers exclude each other.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;
}  // namespace

bool AppendFile::lock() {
  if (!handle_) return false;
  OVERLAPPED ov{};
  ov.OffsetHigh = kLockOffsetHigh;
  return LockFileEx(static_cast<HANDLE>(handle_), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &ov) != 0;
}

void AppendFile::unlock() {
  if (!handle_) return;
  OVERLAPPED ov{};
  ov.OffsetHigh = kLockOffsetHigh;
  UnlockFileEx(static_cast<HANDLE>(handle_), 0, 1, 0, &ov);
}

bool AppendFile::same_file(const std::string& path) const {
  if (!handle_) return false;
  BY_HANDLE_FILE_INFORMATION mine{}, theirs{};
  if (!GetFileInformationByHandle(static_cast<HANDLE>(handle_), &mine)) return false;
  HANDLE h = CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BOOL ok = GetFileInformationByHandle(h, &theirs);
  CloseHandle(h);
  return ok && mine.dwVolumeSerialNumber == theirs.dwVolumeSerialNumber &&
         mine.nFileIndexHigh == theirs.nFileIndexHigh && mine.nFileIndexLow == theirs.nFileIndexLow;
}

}  // namespace ronavi::platform
