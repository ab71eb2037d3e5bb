#pragma once
// The test-only key pairs that the build made (CMake, with openssl, in the
// build tree) and manifests signed with them.

#include <string>

#include "base/json.h"
#include "core/updater.h"
#include "update_sim.h"
#include "update_signer.h"

namespace ronavi::test {

inline const sim::UpdateSigner& signer(const char* which = "update") {
  static const sim::UpdateSigner update = *sim::UpdateSigner::from_file(RONAVI_TEST_KEYS_DIR "/update.key.pem");
  static const sim::UpdateSigner other = *sim::UpdateSigner::from_file(RONAVI_TEST_KEYS_DIR "/other.key.pem");
  return std::string(which) == "other" ? other : update;
}

// Options that trust the test key (not whatever key the build carries).
inline updater::Options trusting_options() {
  updater::Options o;
  o.key = [] { return std::optional<platform::P256Point>(signer().public_point()); };
  return o;
}

// A manifest for `bytes` as version `latest`, signed for both platforms.
inline Json signed_manifest(const std::string& latest, const std::string& bytes, const char* key = "update") {
  std::string sha = sim::UpdateSite::sha256_hex(bytes);
  auto sig = [&](const std::string& name) {
    return signer(key).sign("ronavi-update\n" + latest + "\n" + name + "\n" + sha + "\n");
  };
  return Json{{"latest", latest},
              {"sha256", sha},
              {"sig", sig(updater::installer_name(latest))},
              {"deb_sha256", sha},
              {"deb_sig", sig(updater::deb_name(latest))}};
}

}  // namespace ronavi::test
