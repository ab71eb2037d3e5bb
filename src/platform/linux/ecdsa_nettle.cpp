#include <gmp.h>
#include <nettle/base64.h>
#include <nettle/bignum.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/ecdsa.h>

#include "platform/ecdsa.h"

namespace ronavi::platform {

bool ecdsa_p256_verify(const P256Point& key, const Sha256Digest& digest, const P256Signature& sig) {
  mpz_t x, y;
  mpz_init(x);
  mpz_init(y);
  nettle_mpz_set_str_256_u(x, 32, key.data());
  nettle_mpz_set_str_256_u(y, 32, key.data() + 32);
  ecc_point pub;
  ecc_point_init(&pub, nettle_get_secp_256r1());
  bool ok = ecc_point_set(&pub, x, y) == 1;  // 0: not on the curve
  if (ok) {
    dsa_signature s;
    dsa_signature_init(&s);
    nettle_mpz_set_str_256_u(s.r, 32, sig.data());
    nettle_mpz_set_str_256_u(s.s, 32, sig.data() + 32);
    ok = ecdsa_verify(&pub, digest.size(), digest.data(), &s) == 1;
    dsa_signature_clear(&s);
  }
  ecc_point_clear(&pub);
  mpz_clear(x);
  mpz_clear(y);
  return ok;
}

std::string base64_encode(std::string_view bytes) {
  std::string out(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
  base64_encode_raw(out.data(), bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  base64_decode_ctx ctx;
  base64_decode_init(&ctx);
  std::string out(BASE64_DECODE_LENGTH(text.size()) + 1, '\0');
  size_t n = out.size();
  if (!base64_decode_update(&ctx, &n, reinterpret_cast<uint8_t*>(out.data()), text.size(), text.data()) ||
      !base64_decode_final(&ctx))
    return std::nullopt;
  out.resize(n);
  return out;
}

}  // namespace ronavi::platform
