// config_v2.json (and its backup) from any bytes: loading never throws and
// always gives the complete, validated settings. The input is
// "<main file>\x00<backup file>"; without a NUL there is no backup.
#include "core/config.h"
#include "fuzz_common.h"

using namespace ronavi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Json keys = config::defaults();
  std::string_view in = fuzz::bytes(data, size);
  size_t nul = in.find('\0');
  fuzz::put_file("config_v2.json", in.substr(0, nul));
  std::string backup = config::backup_path();
  if (nul == std::string_view::npos)
    std::filesystem::remove(backup);
  else
    std::ofstream(backup, std::ios::binary | std::ios::trunc) << in.substr(nul + 1);
  Json cfg = config::load();
  if (!cfg.is_object() || cfg.size() != keys.size()) __builtin_trap();
  for (const auto& [k, v] : keys.items())
    if (!cfg.contains(k)) __builtin_trap();
  (void)config::to_bridge(cfg);
  return 0;
}
