/*
 * Computes SHA-256 piece by piece through OpenSSL's EVP interface. The constructor sets up a
 * digest context, update feeds it and hex_digest finishes it as lowercase hex; a failure in any of
 * these steps throws.
 */
#include <openssl/evp.h>

#include <stdexcept>

#include "platform/sha256.h"

namespace ronavi::platform {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    // A throwing constructor never reaches the destructor, so the context is freed here; a null
    // pointer is accepted.
    EVP_MD_CTX_free(impl_->ctx);
    impl_->ctx = nullptr;
    throw std::runtime_error("sha256 unavailable");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(std::string_view bytes) {
  if (!impl_->ctx || EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("sha256 update failed");
}

std::string Sha256::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Finalizing ends the context's use: it takes no more data without a new init.
  if (!impl_->ctx || EVP_DigestFinal_ex(impl_->ctx, md, &n) != 1) throw std::runtime_error("sha256 final failed");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

}  // namespace ronavi::platform
