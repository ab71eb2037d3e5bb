#pragma once
// Random bytes from the operating system's cryptographic generator
// (getrandom / BCryptGenRandom), for secrets such as the bridge token.

#include <cstddef>

namespace ronavi::platform {

// Fills `out` with `n` bytes; false when the system generator fails (the
// buffer is then not to be used).
bool secure_random(unsigned char* out, size_t n);

}  // namespace ronavi::platform
