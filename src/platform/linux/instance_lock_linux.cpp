#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/instance_lock.h"

#include <system_error>

#include "base/files.h"
#include "platform/env.h"

namespace ronavi::platform {

std::string instance_lock_name(const std::string& fallback_dir) {
  auto run = env_get("XDG_RUNTIME_DIR");
  std::string dir = run && !run->empty() ? *run : fallback_dir;
  std::error_code ec;
  files::create_private_dirs(files::u8path(dir), ec);
  return files::u8string(files::u8path(dir) / "ronavi-gui.lock");
}

std::intptr_t instance_lock_create(const std::string& name, unsigned long& last_error) {
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    last_error = static_cast<unsigned long>(errno);
    return NO_LOCK_HANDLE;
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      last_error = LOCK_ALREADY_EXISTS;
      // The file is open although another holder has the lock, so the caller still has a handle to
      // close.
      return fd;
    }
    last_error = static_cast<unsigned long>(errno);
    ::close(fd);
    return NO_LOCK_HANDLE;
  }
  last_error = 0;
  return fd;
}

bool instance_lock_close(std::intptr_t handle) {
  if (handle < 0) return false;
  return ::close(static_cast<int>(handle)) == 0;
}

}  // namespace ronavi::platform
