/*
 * Computes SHA-256 piece by piece with Nettle: the constructor prepares the context, update feeds
 * it, and hex_digest returns 64 lowercase hex digits.
 */
#include <nettle/sha2.h>

#include "platform/sha256.h"

namespace ronavi::platform {

struct Sha256::Impl {
  sha256_ctx ctx;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { sha256_init(&impl_->ctx); }

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  sha256_update(&impl_->ctx, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
}

std::string Sha256::hex_digest() {
  uint8_t md[SHA256_DIGEST_SIZE];
  // Nettle also resets the context here, so a later update starts a new hash.
  sha256_digest(&impl_->ctx, sizeof md, md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (uint8_t b : md) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace ronavi::platform
