#include <windows.h>

#include <system_error>

#include "base/fs.h"
#include "base/utf8.h"
#include "base/win32/wstr.h"

namespace ronavi::files {

using wstr::widen;

void replace_file(const std::string& from, const std::string& to) {
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "MoveFileExW " + from + " -> " + to);
  }
}

bool create_private_dir(const std::string& path) {
  if (CreateDirectoryW(widen(path).c_str(), nullptr)) return true;
  DWORD e = GetLastError();
  if (e == ERROR_ALREADY_EXISTS) return false;
  throw std::system_error(static_cast<int>(e), std::system_category(), "CreateDirectoryW " + path);
}

bool restrict_to_owner(const std::string&) { return true; }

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
  HANDLE h =
      CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BOOL ok = GetFileInformationByHandle(h, &theirs);
  CloseHandle(h);
  return ok && mine.dwVolumeSerialNumber == theirs.dwVolumeSerialNumber &&
         mine.nFileIndexHigh == theirs.nFileIndexHigh && mine.nFileIndexLow == theirs.nFileIndexLow;
}

}  // namespace ronavi::files

namespace ronavi::files {

bool is_link(const std::string& path) {
  DWORD a = GetFileAttributesW(wstr::widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool same_path_text(std::string_view a, std::string_view b) { return utf8::ascii_iequals(a, b); }

}  // namespace ronavi::files
