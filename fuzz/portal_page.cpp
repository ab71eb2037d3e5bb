// The portal page (GBK bytes) as the probe, the logout and the operator
// lookup read it.
#include "base/url.h"
#include "core/detect.h"
#include "core/drcom.h"
#include "fuzz_common.h"
#include "platform/textcodec.h"

using namespace ronavi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string html = platform::decode_gbk(fuzz::bytes(data, size));
  (void)detect::page_logged_in(html);
  if (auto ep = drcom::parse_logout_endpoint(html, "http://10.0.0.1:8080")) {
    // The logout stays on the portal's own host.
    if (url::host(*ep) != "10.0.0.1") __builtin_trap();
  }
  (void)drcom::parse_operators(html);
  return 0;
}
