/*
 * Computes a SHA-256 digest step by step through CNG: the constructor opens provider and hash,
 * update() feeds bytes in order, and hex_digest() finishes. The hash is not created as reusable,
 * so hex_digest() may be called once, after the last update().
 */
#include <windows.h>
// after windows.h
#include <bcrypt.h>

#include <stdexcept>
#include <vector>

#include "platform/sha256.h"

namespace ronavi::platform {

struct Sha256::Impl {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (BCryptOpenAlgorithmProvider(&impl_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0 ||
      BCryptCreateHash(impl_->alg, &impl_->hash, nullptr, 0, nullptr, 0, 0) != 0) {
    // The destructor does not run when a constructor throws, so the provider is closed here.
    if (impl_->alg) BCryptCloseAlgorithmProvider(impl_->alg, 0);
    impl_->alg = nullptr;
    throw std::runtime_error("sha256 unavailable");
  }
}

Sha256::~Sha256() {
  // The hash goes first because it depends on the provider.
  if (impl_->hash) BCryptDestroyHash(impl_->hash);
  if (impl_->alg) BCryptCloseAlgorithmProvider(impl_->alg, 0);
}

void Sha256::update(std::string_view bytes) {
  while (!bytes.empty()) {
    // The length parameter is a ULONG, so larger input goes in pieces of at most 1 GiB.
    ULONG n = static_cast<ULONG>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!impl_->hash ||
        BCryptHashData(impl_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), n, 0) != 0)
      throw std::runtime_error("sha256 update failed");
    bytes.remove_prefix(n);
  }
}

std::string Sha256::hex_digest() {
  unsigned char md[32];
  if (!impl_->hash || BCryptFinishHash(impl_->hash, md, sizeof md, 0) != 0)
    throw std::runtime_error("sha256 final failed");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    // High nibble first: 0xAF gives 'a' then 'f', so 32 bytes make 64 characters.
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace ronavi::platform
