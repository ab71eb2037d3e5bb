#include <windows.h>
// after windows.h
#include <bcrypt.h>
#include <wincrypt.h>

#include <algorithm>
#include <vector>

#include "platform/ecdsa.h"

namespace ronavi::platform {

bool ecdsa_p256_verify(const P256Point& key, const Sha256Digest& digest, const P256Signature& sig) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0) != 0) return false;
  // BCRYPT_ECCPUBLIC_BLOB: the header, then X and Y.
  std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB) + key.size());
  auto* head = reinterpret_cast<BCRYPT_ECCKEY_BLOB*>(blob.data());
  head->dwMagic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
  head->cbKey = 32;
  std::copy(key.begin(), key.end(), blob.begin() + sizeof(BCRYPT_ECCKEY_BLOB));
  BCRYPT_KEY_HANDLE k = nullptr;
  bool ok = false;
  if (BCryptImportKeyPair(alg, nullptr, BCRYPT_ECCPUBLIC_BLOB, &k, blob.data(), static_cast<ULONG>(blob.size()), 0) ==
      0) {
    ok = BCryptVerifySignature(k, nullptr, const_cast<PUCHAR>(digest.data()), static_cast<ULONG>(digest.size()),
                               const_cast<PUCHAR>(sig.data()), static_cast<ULONG>(sig.size()), 0) == 0;
    BCryptDestroyKey(k);
  }
  BCryptCloseAlgorithmProvider(alg, 0);
  return ok;
}

std::string base64_encode(std::string_view bytes) {
  DWORD n = 0;
  auto* in = reinterpret_cast<const BYTE*>(bytes.data());
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  if (!CryptBinaryToStringA(in, static_cast<DWORD>(bytes.size()), flags, nullptr, &n)) return {};
  std::string out(n, '\0');
  if (!CryptBinaryToStringA(in, static_cast<DWORD>(bytes.size()), flags, out.data(), &n)) return {};
  out.resize(n);
  while (!out.empty() && (out.back() == '\0' || out.back() == '\r' || out.back() == '\n')) out.pop_back();
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty()) return std::string();
  DWORD n = 0;
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &n, nullptr,
                            nullptr))
    return std::nullopt;
  std::string out(n, '\0');
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                            reinterpret_cast<BYTE*>(out.data()), &n, nullptr, nullptr))
    return std::nullopt;
  out.resize(n);
  return out;
}

}  // namespace ronavi::platform
