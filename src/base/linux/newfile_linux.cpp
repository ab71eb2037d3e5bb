/*
 * Creates a file that must not exist yet and writes all bytes to it, removing it again if that
 * fails.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/newfile.h"

namespace ronavi::platform {

bool write_new_file(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    // A taken name is an ordinary answer, letting the caller try another; other errors throw.
    if (errno == EEXIST) return false;
    throw std::system_error(errno, std::generic_category(), "create " + path);
  }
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
  // Closing can report a late write error, but an earlier one takes precedence.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    throw std::system_error(err, std::generic_category(), "write " + path);
  }
  return true;
}

}  // namespace ronavi::platform
