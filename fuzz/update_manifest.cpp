// The update site's manifest: evaluation against the running version, the
// skip setting and the installer's name and address.
#include <stdexcept>

#include "core/updater.h"
#include "base/json.h"
#include "fuzz_common.h"

using namespace ronavi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = json::parse(fuzz::bytes(data, size));
  if (!doc || !doc->is_object()) return 0;
  Json ev;
  try {
    ev = updater::evaluate("2.2.2", *doc);
  } catch (const std::invalid_argument&) {
    return 0;  // a size_mb that is no number: the check fails, as documented
  }
  (void)updater::apply_skip(ev, std::string("2.3.0"));
  if (ev.is_object() && ev.contains("latest") && ev["latest"].is_string()) {
    std::string latest = ev["latest"].get<std::string>();
    if (updater::is_version_token(latest)) {
      std::string name = updater::installer_name(latest);
      // A version token never moves the installer out of its folder.
      if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) __builtin_trap();
      (void)updater::installer_url("https://ronavi.invalid/dl/", latest);
    }
  }
  return 0;
}
