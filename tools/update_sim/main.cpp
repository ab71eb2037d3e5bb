// ronavi-update-sim: the program site's update half as a program, for
// development, demos and tests. See the README.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "update_sim.h"

namespace {
int usage() {
  std::fprintf(
      stderr,
      "usage: ronavi-update-sim [--port N] [--port-file PATH] [--latest VER] [--installer FILE | --size BYTES]\n"
      "                         [--min-version VER] [--notes TEXT] [--primary-404] [--cut-after BYTES]\n"
      "                         [--slow-ms N] [--wrong-digest] [--no-range] [--manifest JSON]\n"
      "                         [--signing-key PEM] [--deb FILE]\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  using namespace ronavi;
  sim::UpdateSite site;
  sim::UpdateFaults faults;
  sim::ListenArgs listen;
  std::string latest = "2.3.0", min_version, notes = "修了一些问题", installer;
  long long size = 300000;
  std::optional<std::string> manifest;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--primary-404")
      faults.primary_404 = true;
    else if (a == "--wrong-digest")
      faults.wrong_digest = true;
    else if (a == "--no-range")
      faults.no_range = true;
    else if (!(v = value()))
      return usage();
    else if (sim::take_listen_flag(a, v, listen))
      continue;
    else if (a == "--latest")
      latest = v;
    else if (a == "--min-version")
      min_version = v;
    else if (a == "--notes")
      notes = v;
    else if (a == "--size")
      size = std::atoll(v);
    else if (a == "--cut-after")
      faults.cut_after = std::atoll(v);
    else if (a == "--slow-ms")
      faults.slow_ms = std::atoi(v);
    else if (a == "--manifest")
      manifest = v;
    else if (a == "--signing-key") {
      auto signer = sim::UpdateSigner::from_file(v);
      if (!signer) {
        std::fprintf(stderr, "ronavi-update-sim: %s is no P-256 private key (PEM)\n", v);
        return 1;
      }
      site.set_signer(std::move(signer));
    } else if (a == "--deb") {
      std::ifstream f(v, std::ios::binary);
      if (!f) {
        std::fprintf(stderr, "ronavi-update-sim: cannot read %s\n", v);
        return 1;
      }
      std::ostringstream s;
      s << f.rdbuf();
      site.set_deb(s.str());
    } else if (a == "--installer") {
      std::ifstream f(v, std::ios::binary);
      if (!f) {
        std::fprintf(stderr, "ronavi-update-sim: cannot read %s\n", v);
        return 1;
      }
      std::ostringstream s;
      s << f.rdbuf();
      installer = s.str();
    } else
      return usage();
  }
  if (installer.empty()) {
    // A recognisable filler whose every block differs, so a misplaced
    // resume shows in the digest.
    for (long long i = 0; static_cast<long long>(installer.size()) < size; ++i) installer += std::to_string(i) + "\n";
    installer.resize(static_cast<size_t>(size));
  }
  site.set_release(latest, installer, min_version, notes);
  site.set_faults(faults);
  site.set_raw_manifest(manifest);
  sim::UpdateServer server(site);
  return sim::serve_until_signal("ronavi-update-sim", server, listen);
}
