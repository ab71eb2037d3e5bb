#pragma once
// Signs update packages the way a release does (scripts/release.sh uses the
// openssl command for it), for the update-site simulator and the tests:
// ECDSA P-256 over SHA-256 with Nettle (Linux) or CNG (Windows), the
// signature as base64 of its DER form.

#include <optional>
#include <string>
#include <string_view>

#include "platform/ecdsa.h"

namespace ronavi::sim {

class UpdateSigner {
 public:
  // From a PEM P-256 private key ("EC PRIVATE KEY", as `openssl ecparam
  // -genkey -noout` writes it, or PKCS#8 "PRIVATE KEY"); nullopt for
  // anything else.
  static std::optional<UpdateSigner> from_pem(std::string_view pem);
  static std::optional<UpdateSigner> from_file(const std::string& path);

  // base64(DER(r, s)) over `text`.
  std::string sign(std::string_view text) const;
  const platform::P256Point& public_point() const { return xy_; }

 private:
  std::array<std::uint8_t, 32> d_{};
  platform::P256Point xy_{};
};

// The DER form of a signature r||s (test fixtures need odd forms of it).
std::string der_signature(const platform::P256Signature& rs);

}  // namespace ronavi::sim
