// Waits and rejection kinds from a portal payload and text. The input is
// "<payload JSON>\n<text>"; a payload that is not JSON counts as none.
#include "core/drcom.h"
#include "base/json.h"
#include "fuzz_common.h"

using namespace ronavi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::bytes(data, size);
  size_t nl = in.find('\n');
  std::string_view head = nl == std::string_view::npos ? std::string_view() : in.substr(0, nl);
  std::string_view msg = nl == std::string_view::npos ? in : in.substr(nl + 1);
  Json payload = nullptr;
  if (auto p = json::parse(head)) payload = *p;
  auto wait = drcom::parse_waitsec(payload, msg);
  if (wait && *wait <= 0) __builtin_trap();  // a wait is always positive
  (void)drcom::classify_rejection(msg, wait, payload);
  (void)drcom::classify_rejection(msg);
  return 0;
}
