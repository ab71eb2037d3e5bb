#pragma once
// Update-site simulator: the program site's manifest (/version.json) and
// its installer files, with Range support and faults (slow, cut mid-way,
// wrong digest, 404 on the primary source). In memory, loopback only.
//
// Layout: the manifest names <base>/primary as dl_base, so the primary
// source is /primary/ronavi-setup-<v>.exe and the second (the site itself)
// is /ronavi-setup-<v>.exe; the Debian package ronavi_<v>_amd64.deb lies
// beside it at both. With a signing key the manifest carries `sig`,
// `deb_sha256`, `deb_sig` (and `deb_size_mb`), signed as a release is.

#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"
#include "platform/http_server.h"
#include "sim_common.h"
#include "update_signer.h"

namespace ronavi::sim {

struct UpdateFaults {
  bool primary_404 = false;      // the primary source answers 404
  long long cut_after = -1;      // installer answers end after this many body bytes (-1: never)
  int cut_times = 1;             // how many answers are cut
  int slow_ms = 0;               // pause after every 64 KiB block
  bool wrong_digest = false;     // the manifest's sha256 does not match the file
  bool no_range = false;         // ignore Range (always 200 with the whole file)
  std::string redirect_primary;  // the primary source answers 302 to this Location ("": never)
};

struct SiteRequest {
  std::string method, path;
  std::optional<std::string> range, user_agent;
  int status = 0;
};

class UpdateSite {
 public:
  // The published release. `installer` is the file's bytes.
  void set_release(const std::string& latest, std::string installer, const std::string& min_version = "",
                   const std::string& notes = "");
  // A manifest served as it is (any JSON text), replacing the generated one.
  void set_raw_manifest(std::optional<std::string> text);
  void set_faults(const UpdateFaults& f);
  // Signs the manifests from now on (nullopt: unsigned ones).
  void set_signer(std::optional<UpdateSigner> signer);
  // The Debian package's bytes (default: the installer's).
  void set_deb(std::optional<std::string> bytes);
  void set_base_url(const std::string& base);

  std::deque<SiteRequest> requests() const;
  Json state_json() const;
  // Admin change, as /__sim/state takes it; false with a reason.
  bool apply_json(const Json& change, std::string* error);
  platform::ServerResponse handle(const platform::ServerRequest& req);
  std::string manifest_text() const;
  static std::string sha256_hex(const std::string& bytes);

 private:
  platform::ServerResponse serve_file(const platform::ServerRequest& req, const std::string& body);
  std::string manifest_locked() const;
  mutable std::mutex mu_;
  std::string latest_, installer_, min_version_, notes_, base_;
  std::optional<std::string> raw_manifest_, deb_;
  std::optional<UpdateSigner> signer_;
  UpdateFaults faults_;
  std::deque<SiteRequest> log_;
};

// Tells the site its address, which the manifest names.
class UpdateServer : public SimServer {
 public:
  explicit UpdateServer(UpdateSite& site);

 private:
  void on_started() override;
  UpdateSite& site_;
};

}  // namespace ronavi::sim
