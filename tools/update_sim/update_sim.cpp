#include "update_sim.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/sha256.h"

namespace ronavi::sim {
namespace {

constexpr size_t MAX_LOG = 1000;
constexpr size_t BLOCK = 65536;

}  // namespace

std::string UpdateSite::sha256_hex(const std::string& bytes) {
  platform::Sha256 h;
  h.update(bytes);
  return h.hex_digest();
}

// Replaces the whole release: a `min_version` or `notes` left out becomes empty and does not keep
// its old value. With an empty `latest`, handle serves no installer path.
void UpdateSite::set_release(const std::string& latest, std::string installer, const std::string& min_version,
                             const std::string& notes) {
  std::lock_guard lk(mu_);
  latest_ = latest;
  installer_ = std::move(installer);
  min_version_ = min_version;
  notes_ = notes;
}

void UpdateSite::set_raw_manifest(std::optional<std::string> text) {
  std::lock_guard lk(mu_);
  raw_manifest_ = std::move(text);
}

void UpdateSite::set_faults(const UpdateFaults& f) {
  std::lock_guard lk(mu_);
  faults_ = f;
}

void UpdateSite::set_signer(std::optional<UpdateSigner> signer) {
  std::lock_guard lk(mu_);
  signer_ = std::move(signer);
}

void UpdateSite::set_deb(std::optional<std::string> bytes) {
  std::lock_guard lk(mu_);
  deb_ = std::move(bytes);
}

void UpdateSite::set_base_url(const std::string& base) {
  std::lock_guard lk(mu_);
  base_ = base;
}

std::deque<SiteRequest> UpdateSite::requests() const {
  std::lock_guard lk(mu_);
  return log_;
}

std::string UpdateSite::manifest_locked() const {
  if (raw_manifest_) return *raw_manifest_;
  Json m = Json::object();
  m["latest"] = latest_;
  m["dl_base"] = base_ + "/primary";
  // Whole megabytes rounded up, at least 1, as the release script writes it.
  m["size_mb"] = std::max<long long>(1, static_cast<long long>((installer_.size() + (1u << 20) - 1) >> 20));
  std::string sha = sha256_hex(installer_);
  if (faults_.wrong_digest) sha = std::string(64, '0');
  m["sha256"] = sha;
  if (!min_version_.empty()) m["min_version"] = min_version_;
  m["notes"] = notes_;
  if (signer_) {
    const std::string& deb = deb_ ? *deb_ : installer_;
    std::string deb_sha = faults_.wrong_digest ? std::string(64, '0') : sha256_hex(deb);
    auto text = [&](const std::string& name, const std::string& digest) {
      return "ronavi-update\n" + latest_ + "\n" + name + "\n" + digest + "\n";
    };
    m["sig"] = signer_->sign(text("ronavi-setup-" + latest_ + ".exe", sha));
    m["deb_sha256"] = deb_sha;
    m["deb_size_mb"] = static_cast<long long>(deb.size() >> 20);
    m["deb_sig"] = signer_->sign(text("ronavi_" + latest_ + "_amd64.deb", deb_sha));
  }
  return json::dump_compact(m);
}

std::string UpdateSite::manifest_text() const {
  std::lock_guard lk(mu_);
  return manifest_locked();
}

Json UpdateSite::state_json() const {
  std::lock_guard lk(mu_);
  Json reqs = Json::array();
  for (const auto& r : log_) {
    Json j{{"method", r.method}, {"path", r.path}, {"status", r.status}};
    j["range"] = r.range ? Json(*r.range) : Json();
    j["user_agent"] = r.user_agent ? Json(*r.user_agent) : Json();
    reqs.push_back(j);
  }
  return Json{{"latest", latest_},
              {"installer_bytes", installer_.size()},
              {"manifest", manifest_locked()},
              {"faults",
               {{"primary_404", faults_.primary_404},
                {"cut_after", faults_.cut_after},
                {"cut_times", faults_.cut_times},
                {"slow_ms", faults_.slow_ms},
                {"wrong_digest", faults_.wrong_digest},
                {"no_range", faults_.no_range},
                {"redirect_primary", faults_.redirect_primary}}},
              {"requests", reqs}};
}

bool UpdateSite::apply_json(const Json& c, std::string* error) {
  if (!c.is_object()) {
    *error = "change must be an object";
    return false;
  }
  UpdateFaults f;
  {
    std::lock_guard lk(mu_);
    f = faults_;
  }
  std::optional<std::string> raw;
  bool set_raw = false;
  try {
    if (c.contains("faults")) {
      const Json& j = c["faults"];
      if (!j.is_object()) throw std::invalid_argument("faults must be an object");
      for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& k = it.key();
        if (k == "primary_404")
          f.primary_404 = it.value().get<bool>();
        else if (k == "cut_after")
          f.cut_after = it.value().get<long long>();
        else if (k == "cut_times")
          f.cut_times = it.value().get<int>();
        else if (k == "slow_ms")
          f.slow_ms = std::clamp(it.value().get<int>(), 0, 10000);
        else if (k == "wrong_digest")
          f.wrong_digest = it.value().get<bool>();
        else if (k == "no_range")
          f.no_range = it.value().get<bool>();
        else if (k == "redirect_primary")
          f.redirect_primary = it.value().get<std::string>();
        else
          throw std::invalid_argument("unknown fault " + k);
      }
    }
    if (c.contains("clear_faults") && c["clear_faults"].get<bool>()) f = UpdateFaults{};
    if (c.contains("manifest")) {
      set_raw = true;
      if (c["manifest"].is_string())
        raw = c["manifest"].get<std::string>();
      else if (c["manifest"].is_object())
        raw = json::dump_compact(c["manifest"]);
      else if (!c["manifest"].is_null())
        throw std::invalid_argument("manifest must be text, an object or null");
    }
    if (c.contains("release")) {
      const Json& r = c["release"];
      std::string latest = r.at("latest").get<std::string>();
      std::string body = r.contains("installer") ? r["installer"].get<std::string>()
                                                 : std::string(static_cast<size_t>(r.value("size", 300000)), 'x');
      set_release(latest, body, r.value("min_version", std::string()), r.value("notes", std::string()));
    }
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  std::lock_guard lk(mu_);
  faults_ = f;
  if (set_raw) raw_manifest_ = raw;
  if (c.contains("clear_requests") && c["clear_requests"].is_boolean() && c["clear_requests"].get<bool>()) log_.clear();
  return true;
}

platform::ServerResponse UpdateSite::serve_file(const platform::ServerRequest& req, const std::string& body) {
  // Called with mu_ held; the answer's streamer runs after it is released.
  long long first = 0;
  bool partial = false;
  auto range = req.header("Range");
  if (range && !faults_.no_range && range->rfind("bytes=", 0) == 0) {
    std::string want = range->substr(6);
    size_t dash = want.find('-');
    if (dash != std::string::npos && dash > 0 && want.find(',') == std::string::npos) {
      try {
        first = std::stoll(want.substr(0, dash));
        partial = true;
      } catch (...) {
      }
    }
    if (partial && first >= static_cast<long long>(body.size())) {
      auto r = platform::ServerResponse::text(416, "");
      r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(body.size()));
      return r;
    }
  }
  const long long total = static_cast<long long>(body.size());
  std::string part = body.substr(static_cast<size_t>(first));
  platform::ServerResponse r;
  r.status = partial ? 206 : 200;
  r.headers = {{"Content-Type", "application/octet-stream"}, {"Content-Length", std::to_string(part.size())}};
  if (partial)
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(total - 1) + "/" +
                                                std::to_string(total));
  long long cut = -1;
  if (faults_.cut_after >= 0 && faults_.cut_times != 0) {
    cut = faults_.cut_after;
    if (faults_.cut_times > 0) --faults_.cut_times;
  }
  int slow = faults_.slow_ms;
  r.streamer = [part = std::move(part), cut, slow](const platform::StreamWriter& w) {
    size_t limit = cut >= 0 ? std::min<size_t>(static_cast<size_t>(cut), part.size()) : part.size();
    for (size_t off = 0; off < limit; off += BLOCK) {
      if (!w(std::string_view(part).substr(off, std::min(BLOCK, limit - off)))) return;
      if (slow > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow));
    }
    // A cut ends here, short of the announced length.
  };
  return r;
}

platform::ServerResponse UpdateSite::handle(const platform::ServerRequest& req) {
  if (req.path.starts_with("/__sim/")) {
    if (!loopback_host(req)) return json_answer(403, Json{{"error", "loopback host only"}});
    if (req.path == "/__sim/state") return state_answer(*this, req);
    return json_answer(404, Json{{"error", "no such admin path"}});
  }
  std::lock_guard lk(mu_);
  SiteRequest rec{req.method, req.path, req.header("Range"), req.header("User-Agent"), 0};
  platform::ServerResponse r;
  const std::string file = "ronavi-setup-" + latest_ + ".exe", deb = "ronavi_" + latest_ + "_amd64.deb";
  const std::string& deb_bytes = deb_ ? *deb_ : installer_;
  if (req.method != "GET") {
    r = platform::ServerResponse::text(405, "GET only\n");
  } else if (req.path == "/version.json") {
    r = platform::ServerResponse::text(200, manifest_locked(), "application/json; charset=utf-8");
  } else if (!latest_.empty() && (req.path == "/primary/" + file || req.path == "/primary/" + deb)) {
    if (faults_.primary_404) {
      r = platform::ServerResponse::text(404, "not here\n");
    } else if (!faults_.redirect_primary.empty()) {
      r = platform::ServerResponse::text(302, "moved\n");
      r.headers.emplace_back("Location", faults_.redirect_primary);
    } else {
      r = serve_file(req, req.path.ends_with(".deb") ? deb_bytes : installer_);
    }
  } else if (!latest_.empty() && (req.path == "/" + file || req.path == "/" + deb)) {
    r = serve_file(req, req.path.ends_with(".deb") ? deb_bytes : installer_);
  } else {
    r = platform::ServerResponse::text(404, "not found\n");
  }
  rec.status = r.status;
  log_.push_back(rec);
  if (log_.size() > MAX_LOG) log_.pop_front();
  return r;
}

// The handler captures `site` and not `this`, as it may still run while the base destructor stops
// the server. The site must outlive the server.
UpdateServer::UpdateServer(UpdateSite& site)
    : SimServer([&site](const platform::ServerRequest& r) { return site.handle(r); }), site_(site) {}
void UpdateServer::on_started() { site_.set_base_url(base_url()); }

}  // namespace ronavi::sim
