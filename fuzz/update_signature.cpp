// What a manifest and its site hand the signature check and the address
// rule: a DER signature, a base64 text, a PEM key, a URL and a redirect.
#include <string>

#include "core/update_address.h"
#include "core/update_signature.h"
#include "base/utf8.h"
#include "fuzz_common.h"

using namespace ronavi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(fuzz::bytes(data, size));
  if (auto sig = update_signature::signature_from_der(in)) {
    // Strict DER: what was read is what would be written.
    if (in.size() > 72) __builtin_trap();
  }
  (void)update_signature::public_key_from_pem(in);
  platform::P256Point key{};
  key[31] = 1;  // not a point of the curve: must simply fail
  if (update_signature::valid(key, "2.3.0", "ronavi_2.3.0_amd64.deb", std::string(64, 'a'), in)) __builtin_trap();
  if (update_address::allowed(in)) {
    // Only http(s), and plain http only to this machine.
    std::string head = utf8::ascii_lower(in.substr(0, 8));
    if (head != "https://" && head.rfind("http://", 0) != 0) __builtin_trap();
  }
  (void)update_address::redirect_allowed("https://ronavi.invalid/version.json", in);
  return 0;
}
