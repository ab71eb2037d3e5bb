#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/newfile.h"

namespace ronavi::files {

namespace {

// All of `bytes` to `fd`, which is then closed; 0 or the first error.
int write_all_and_close(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  int err = 0;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

bool write_new_file(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw std::system_error(errno, std::generic_category(), "create " + path);
  }
  ::fchmod(fd, 0600);  // exact, whatever the umask
  if (int err = write_all_and_close(fd, bytes)) {
    ::unlink(path.c_str());
    throw std::system_error(err, std::generic_category(), "write " + path);
  }
  return true;
}

void write_in_place(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  ::fchmod(fd, 0600);
  if (int err = write_all_and_close(fd, bytes)) throw std::system_error(err, std::generic_category(), "write " + path);
}

}  // namespace ronavi::files
