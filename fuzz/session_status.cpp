// The session-status answer (/drcom/chkstatus): whose session is online.
// First byte: the HTTP status; the rest: the body.
#include "core/drcom.h"
#include "fuzz_common.h"

using namespace ronavi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int STATUSES[] = {200, 200, 200, 200, 302, 404, 500, 503};
  fuzz::CannedHttp http;
  http.status = size ? STATUSES[data[0] % 8] : 200;
  http.body = std::string(fuzz::bytes(data, size).substr(size ? 1 : 0));
  fuzz::FixedClock clock;
  auto who = drcom::chkstatus_uid(fuzz::ports_with(http, clock), "http://127.0.0.1:9", 1.0);
  if (who) (void)drcom::mask_uid(*who);
  return 0;
}
