#include "update_signer.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/sha256.h"

#ifdef _WIN32
#include <windows.h>
// after windows.h
#include <bcrypt.h>
#else
#include <gmp.h>
#include <nettle/bignum.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/ecdsa.h>

#include "platform/random.h"
#endif

namespace ronavi::sim {
namespace {

platform::Sha256Digest digest_of(std::string_view text) {
  platform::Sha256 h;
  h.update(text);
  std::string hex = h.hex_digest();
  platform::Sha256Digest d;
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return d;
}

std::string der_integer(const std::uint8_t* v) {
  size_t i = 0;
  while (i < 31 && v[i] == 0) ++i;
  std::string out;
  if (v[i] & 0x80) out += '\0';
  out.append(reinterpret_cast<const char*>(v + i), 32 - i);
  return std::string{'\x02', static_cast<char>(out.size())} + out;
}

#ifndef _WIN32
void random_bytes(void*, size_t n, uint8_t* out) {
  if (!platform::secure_random(out, n)) throw std::runtime_error("no random bytes");
}
#endif

platform::P256Signature sign_digest(const std::array<std::uint8_t, 32>& d, const platform::P256Point& xy,
                                    const platform::Sha256Digest& digest) {
  platform::P256Signature rs{};
#ifdef _WIN32
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0) != 0)
    throw std::runtime_error("no ECDSA provider");
  std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 96);
  auto* head = reinterpret_cast<BCRYPT_ECCKEY_BLOB*>(blob.data());
  head->dwMagic = BCRYPT_ECDSA_PRIVATE_P256_MAGIC;
  head->cbKey = 32;
  std::copy(xy.begin(), xy.end(), blob.begin() + sizeof(BCRYPT_ECCKEY_BLOB));
  std::copy(d.begin(), d.end(), blob.begin() + sizeof(BCRYPT_ECCKEY_BLOB) + 64);
  BCRYPT_KEY_HANDLE k = nullptr;
  ULONG n = 0;
  bool ok = BCryptImportKeyPair(alg, nullptr, BCRYPT_ECCPRIVATE_BLOB, &k, blob.data(), static_cast<ULONG>(blob.size()),
                                0) == 0 &&
            BCryptSignHash(k, nullptr, const_cast<PUCHAR>(digest.data()), 32, rs.data(), 64, &n, 0) == 0 && n == 64;
  if (k) BCryptDestroyKey(k);
  BCryptCloseAlgorithmProvider(alg, 0);
  if (!ok) throw std::runtime_error("signing failed");
#else
  (void)xy;
  mpz_t dz;
  mpz_init(dz);
  nettle_mpz_set_str_256_u(dz, 32, d.data());
  ecc_scalar key;
  ecc_scalar_init(&key, nettle_get_secp_256r1());
  bool ok = ecc_scalar_set(&key, dz) == 1;
  dsa_signature sig;
  dsa_signature_init(&sig);
  if (ok) {
    ecdsa_sign(&key, nullptr, random_bytes, digest.size(), digest.data(), &sig);
    nettle_mpz_get_str_256(32, rs.data(), sig.r);
    nettle_mpz_get_str_256(32, rs.data() + 32, sig.s);
  }
  dsa_signature_clear(&sig);
  ecc_scalar_clear(&key);
  mpz_clear(dz);
  if (!ok) throw std::runtime_error("not a P-256 private key");
#endif
  return rs;
}

}  // namespace

std::string der_signature(const platform::P256Signature& rs) {
  std::string body = der_integer(rs.data()) + der_integer(rs.data() + 32);
  return std::string{'\x30', static_cast<char>(body.size())} + body;
}

std::optional<UpdateSigner> UpdateSigner::from_pem(std::string_view pem) {
  size_t b = pem.find("-----BEGIN ");
  if (b == std::string_view::npos) return std::nullopt;
  size_t body = pem.find('\n', b);
  size_t e = pem.find("-----END ", b);
  if (body == std::string_view::npos || e == std::string_view::npos || e < body) return std::nullopt;
  auto der = platform::base64_decode(pem.substr(body, e - body));
  if (!der) return std::nullopt;
  // In both forms the SEC1 part holds "INTEGER 1, OCTET STRING d(32)" and
  // the public point as "BIT STRING 04 X Y".
  static const std::string d_tag("\x02\x01\x01\x04\x20", 5), xy_tag("\x03\x42\x00\x04", 4);
  size_t dp = der->find(d_tag), xp = der->find(xy_tag);
  if (dp == std::string::npos || xp == std::string::npos || dp + 5 + 32 > der->size() || xp + 4 + 64 > der->size())
    return std::nullopt;
  UpdateSigner s;
  std::copy_n(der->begin() + static_cast<std::ptrdiff_t>(dp + 5), 32, s.d_.begin());
  std::copy_n(der->begin() + static_cast<std::ptrdiff_t>(xp + 4), 64, s.xy_.begin());
  return s;
}

std::optional<UpdateSigner> UpdateSigner::from_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream text;
  text << f.rdbuf();
  return from_pem(text.str());
}

std::string UpdateSigner::sign(std::string_view text) const {
  return platform::base64_encode(der_signature(sign_digest(d_, xy_, digest_of(text))));
}

}  // namespace ronavi::sim
