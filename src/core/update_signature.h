#pragma once
// What makes an update package trusted: an ECDSA P-256 signature, made with
// the publisher's key, over the text
//   "ronavi-update\n<latest>\n<file name>\n<sha256 in lowercase hex>\n"
// and sent base64-encoded DER in the manifest. The public key is built in
// (CMake's RONAVI_UPDATE_PUBKEY_FILE, a PEM "PUBLIC KEY"); a build without
// one trusts no package.

#include <optional>
#include <string>
#include <string_view>

#include "platform/ecdsa.h"

namespace ronavi::update_signature {

// The text that is signed.
std::string signed_text(std::string_view latest, std::string_view file_name, std::string_view sha256_hex);

// A PEM SubjectPublicKeyInfo of a P-256 key as its point; nullopt for any
// other key or text.
std::optional<platform::P256Point> public_key_from_pem(std::string_view pem);
// The key this build carries; nullopt when it was built without one.
std::optional<platform::P256Point> builtin_key();

// A DER "SEQUENCE { INTEGER r, INTEGER s }" as r||s; nullopt unless it is
// exactly that, with each number in 1..32 bytes (strict DER).
std::optional<platform::P256Signature> signature_from_der(std::string_view der);

// True when `sig_base64` is a valid signature of the signed text by `key`.
bool valid(const platform::P256Point& key, std::string_view latest, std::string_view file_name,
           std::string_view sha256_hex, std::string_view sig_base64);

}  // namespace ronavi::update_signature
