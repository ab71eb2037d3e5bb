// A day-log file from any bytes: the reader and the query of the window.
#include "core/logstore.h"
#include "fuzz_common.h"

using namespace ronavi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::FixedClock clock;
  static bool once = [] {
    logstore::set_clock(&clock);
    return true;
  }();
  (void)once;
  fuzz::put_file("logs/2026-12-21.jsonl", fuzz::bytes(data, size));
  for (const auto& e : logstore::read_day("2026-12-21"))
    if (!e.is_object()) __builtin_trap();
  (void)logstore::query(Json(1), nullptr);
  return 0;
}
