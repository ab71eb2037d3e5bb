#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/fs.h"

namespace ronavi::files {

void replace_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), "rename " + from + " -> " + to);
  }
}

bool create_private_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) {
    if (errno == EEXIST) return false;
    throw std::system_error(errno, std::generic_category(), "mkdir " + path);
  }
  ::chmod(path.c_str(), 0700);  // an umask that takes the owner's bits too
  return true;
}

bool restrict_to_owner(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  mode_t want = S_ISDIR(st.st_mode) ? 0700 : S_ISREG(st.st_mode) ? 0600 : 0;
  if (want == 0 || (st.st_mode & 07777) == want) return true;
  // Not a link (lstat above), and the folders above are the user's alone by
  // now: the name cannot be swapped for a link in between.
  return ::chmod(path.c_str(), want) == 0;
}

AppendFile::~AppendFile() { close(); }

bool AppendFile::open(const std::string& path) {
  close();
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return false;
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600) ::fchmod(fd_, 0600);
  return true;
}

void AppendFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool AppendFile::is_open() const { return fd_ >= 0; }

bool AppendFile::append(std::string_view bytes) {
  if (fd_ < 0) return false;
  const char* p = bytes.data();
  size_t left = bytes.size();
  // O_APPEND makes each write land at the end; a regular file takes the
  // whole buffer in one write, the loop only guards against signals.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

std::int64_t AppendFile::size() const {
  if (fd_ < 0) return -1;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

bool AppendFile::lock() {
  if (fd_ < 0) return false;
  // flock locks belong to the open file description: two handles conflict
  // even inside one process, which is what the rotation needs.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void AppendFile::unlock() {
  if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}

bool AppendFile::same_file(const std::string& path) const {
  if (fd_ < 0) return false;
  struct stat mine {
  }, theirs{};
  if (::fstat(fd_, &mine) != 0 || ::stat(path.c_str(), &theirs) != 0) return false;
  return mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

}  // namespace ronavi::files

namespace ronavi::files {

bool is_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool same_path_text(std::string_view a, std::string_view b) { return a == b; }

}  // namespace ronavi::files
