#include "core/update_signature.h"

#include <algorithm>

#include "base/utf8.h"
#include "platform/sha256.h"

namespace ronavi::update_signature {
namespace {

// Written by CMake from RONAVI_UPDATE_PUBKEY_FILE ("" without one).
#include "update_pubkey.inc"

// id-ecPublicKey with prime256v1, then a BIT STRING of 66 bytes holding an
// uncompressed point: the only SubjectPublicKeyInfo a P-256 key has.
constexpr unsigned char SPKI_P256_PREFIX[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                              0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                              0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One DER INTEGER at `der[pos]` as 32 big-endian bytes into `out`.
bool read_integer(std::string_view der, size_t& pos, std::uint8_t* out) {
  if (pos + 2 > der.size() || static_cast<unsigned char>(der[pos]) != 0x02) return false;
  size_t len = static_cast<unsigned char>(der[pos + 1]);
  pos += 2;
  if (len < 1 || len > 33 || pos + len > der.size()) return false;
  std::string_view v = der.substr(pos, len);
  pos += len;
  auto b0 = static_cast<unsigned char>(v[0]);
  if (b0 & 0x80) return false;                                                         // negative
  if (len > 1 && b0 == 0 && !(static_cast<unsigned char>(v[1]) & 0x80)) return false;  // not minimal
  if (b0 == 0) v.remove_prefix(1);
  if (v.size() > 32) return false;
  std::fill(out, out + 32, 0);
  std::copy(v.begin(), v.end(), out + (32 - v.size()));
  return true;
}

}  // namespace

std::string signed_text(std::string_view latest, std::string_view file_name, std::string_view sha256_hex) {
  std::string t = "ronavi-update\n";
  t.append(latest).append("\n").append(file_name).append("\n").append(sha256_hex).append("\n");
  return t;
}

std::optional<platform::P256Point> public_key_from_pem(std::string_view pem) {
  constexpr std::string_view begin = "-----BEGIN PUBLIC KEY-----", end = "-----END PUBLIC KEY-----";
  size_t b = pem.find(begin);
  if (b == std::string_view::npos) return std::nullopt;
  size_t e = pem.find(end, b);
  if (e == std::string_view::npos) return std::nullopt;
  auto der = platform::base64_decode(pem.substr(b + begin.size(), e - b - begin.size()));
  if (!der || der->size() != sizeof SPKI_P256_PREFIX + 64 ||
      !std::equal(std::begin(SPKI_P256_PREFIX), std::end(SPKI_P256_PREFIX), der->begin(),
                  [](unsigned char a, char c) { return a == static_cast<unsigned char>(c); }))
    return std::nullopt;
  platform::P256Point p;
  std::copy(der->begin() + sizeof SPKI_P256_PREFIX, der->end(), p.begin());
  return p;
}

std::optional<platform::P256Point> builtin_key() {
  static const std::optional<platform::P256Point> key = public_key_from_pem(UPDATE_PUBKEY_PEM);
  return key;
}

std::optional<platform::P256Signature> signature_from_der(std::string_view der) {
  // Two INTEGERs of at most 33 bytes each: the length fits one byte.
  if (der.size() < 8 || static_cast<unsigned char>(der[0]) != 0x30) return std::nullopt;
  if (static_cast<unsigned char>(der[1]) != der.size() - 2) return std::nullopt;
  platform::P256Signature sig;
  size_t pos = 2;
  if (!read_integer(der, pos, sig.data()) || !read_integer(der, pos, sig.data() + 32) || pos != der.size())
    return std::nullopt;
  return sig;
}

bool valid(const platform::P256Point& key, std::string_view latest, std::string_view file_name,
           std::string_view sha256_hex, std::string_view sig_base64) {
  try {
    if (sig_base64.size() > 512) return false;  // a P-256 signature is about 96 characters
    auto der = platform::base64_decode(sig_base64);
    if (!der) return false;
    auto sig = signature_from_der(*der);
    if (!sig) return false;
    platform::Sha256 h;
    h.update(signed_text(latest, file_name, sha256_hex));
    std::string hex = h.hex_digest();
    platform::Sha256Digest digest;
    for (size_t i = 0; i < digest.size(); ++i)
      digest[i] = static_cast<std::uint8_t>(hex_value(hex[2 * i]) * 16 + hex_value(hex[2 * i + 1]));
    return platform::ecdsa_p256_verify(key, digest, *sig);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace ronavi::update_signature
