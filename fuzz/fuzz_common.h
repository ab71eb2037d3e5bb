#pragma once
// Shared pieces of the fuzz targets: a portal that answers with the fuzzer's
// bytes, a fixed clock, and a private data directory for the file readers.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/http.h"
#include "platform/ports.h"

namespace ronavi::fuzz {

inline std::string_view bytes(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// Every request gets this status and body.
class CannedHttp : public platform::HttpClient {
 public:
  int status = 200;
  std::string body;
  platform::HttpResponse send(const platform::HttpRequest& req) override {
    platform::HttpResponse r;
    if (body.size() > req.max_body) {  // as the real clients cut an answer
      r.error = platform::HttpError::too_large;
      return r;
    }
    r.error = platform::HttpError::none;
    r.status = status;
    r.body = body;
    return r;
  }
  platform::HttpResponse stream(const platform::HttpRequest& req, const std::function<bool(std::string_view)>& on_block,
                                const platform::HttpHeadCallback& on_head = {}) override {
    platform::HttpRequest all = req;
    all.max_body = body.size();
    platform::HttpResponse r = send(all);
    if (on_head) on_head(r.status, r.headers);
    if (!on_block(r.body)) r.error = platform::HttpError::aborted;
    r.body.clear();
    return r;
  }
};

class FixedClock : public platform::Clock {
 public:
  double now() const override { return 1797811200.0; }  // 2026-12-21 00:00 UTC
  double monotonic() const override { return 1000.0; }
};

// The program's ports with this HTTP client and clock; the portal client
// reaches no other port.
inline platform::Ports ports_with(platform::HttpClient& http, const platform::Clock& clock) {
  const platform::Ports& s = platform::system_ports();
  return {clock,     s.sleeper,      http,          s.sys,       s.wlan,    s.tasks,
          s.toaster, s.registration, s.credentials, s.protector, s.desktop, s.executable};
}

// A data directory of this process's own, set in RONAVI_DATA_DIR once.
inline const std::filesystem::path& data_dir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ronavi-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    setenv("RONAVI_DATA_DIR", tmpl.c_str(), 1);
    setenv("TZ", "Asia/Shanghai", 1);
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

// Replaces (or, for nullopt-like empty names, removes) a file of the data
// directory with these bytes.
inline void put_file(const std::string& name, std::string_view content) {
  std::filesystem::path p = data_dir() / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline void remove_file(const std::string& name) {
  std::error_code ec;
  std::filesystem::remove(data_dir() / name, ec);
}

}  // namespace ronavi::fuzz
