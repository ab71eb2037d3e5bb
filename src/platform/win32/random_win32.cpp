/*
 * Fills a caller's buffer from the system-preferred CNG generator, in chunks because the API takes
 * a 32-bit length; n = 0 succeeds untouched.
 */
#include <windows.h>
// windows.h first
#include <bcrypt.h>

#include "platform/random.h"

namespace ronavi::platform {

bool secure_random(unsigned char* out, size_t n) {
  while (n > 0) {
    ULONG chunk = n > 0x10000000 ? 0x10000000 : static_cast<ULONG>(n);
    if (BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
    out += chunk;
    n -= chunk;
  }
  return true;
}

}  // namespace ronavi::platform
