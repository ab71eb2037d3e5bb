// The portal's answer to a login (JSONP, rejections, waits) as the
// keep-online run reads, judges and records it. First byte: the HTTP
// status (200, 302, 404, 500, ...); the rest: the body.
#include "core/drcom.h"
#include "core/ensure.h"
#include "fuzz_common.h"

using namespace ronavi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int STATUSES[] = {200, 200, 200, 200, 302, 404, 500, 503};
  fuzz::CannedHttp http;
  http.status = size ? STATUSES[data[0] % 8] : 200;
  http.body = std::string(fuzz::bytes(data, size).substr(size ? 1 : 0));
  fuzz::FixedClock clock;
  drcom::LoginResult r = drcom::login_ex(fuzz::ports_with(http, clock), "http://127.0.0.1:9", "202312345678",
                                         "p@ss+w#rd%/中文", "校园电信", 1.0);
  (void)r.to_json().dump();
  std::optional<std::string> kind;
  if (r.result == drcom::Verdict::rejected) kind = drcom::classify_rejection(r.msg, r.waitsec, r.payload);
  (void)drcom::rejection_text(kind, r.msg);
  (void)ensure::fail_data(kind, r, 1, std::string("Campus"));
  (void)drcom::parse_jsonp(http.body);
  return 0;
}
