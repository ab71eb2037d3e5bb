// ensure_state.json and heartbeat.json from any bytes. The input is
// "<state file>\x00<heartbeat file>".
#include "core/runstate.h"
#include "fuzz_common.h"

using namespace ronavi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::bytes(data, size);
  size_t nul = in.find('\0');
  fuzz::put_file("ensure_state.json", in.substr(0, nul));
  if (nul == std::string_view::npos)
    fuzz::remove_file("heartbeat.json");
  else
    fuzz::put_file("heartbeat.json", in.substr(nul + 1));
  const Json s = ensure::load_state();
  if (!s.is_object()) __builtin_trap();
  // What was written back reads as itself.
  ensure::RunState again;
  from_json(s, again);
  if (Json(again) != s) __builtin_trap();
  fuzz::FixedClock clock;
  if (auto age = ensure::heartbeat_age_s(clock); age && !(*age >= 0)) __builtin_trap();
  (void)ensure::runs_lost(clock);
  return 0;
}
