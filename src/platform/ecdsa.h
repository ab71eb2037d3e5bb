#pragma once
// ECDSA over P-256 with SHA-256, as the update signatures use it: Nettle
// (hogweed) on Linux, CNG (BCrypt) on Windows. The key and signature forms
// here are the plain fixed-size ones; reading PEM and DER is core's job.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ronavi::platform {

// A public key's point: X then Y, 32 big-endian bytes each.
using P256Point = std::array<std::uint8_t, 64>;
// A signature: r then s, 32 big-endian bytes each.
using P256Signature = std::array<std::uint8_t, 64>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// True only when `sig` is a valid signature of `digest` under `key`. A key
// that is not a point of the curve, or any failure of the facility, gives
// false. Never throws; any thread.
bool ecdsa_p256_verify(const P256Point& key, const Sha256Digest& digest, const P256Signature& sig);

// Base64 (standard alphabet, padded). Decoding skips white space and gives
// nullopt for anything else that is not base64.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace ronavi::platform
