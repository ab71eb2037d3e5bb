/*
 * Fills the caller's buffer from getrandom, looping because a call may return fewer bytes than
 * asked or be interrupted by a signal.
 */
#include <sys/random.h>

#include <cerrno>

#include "platform/random.h"

namespace ronavi::platform {

bool secure_random(unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace ronavi::platform
