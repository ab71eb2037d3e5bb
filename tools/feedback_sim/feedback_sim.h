#pragma once
// Feedback-endpoint simulator: POST /fb accepting (each client_id kept
// once, every POST counted), degraded, rejecting as invalid, rate-limited,
// answering 5xx, or never answering. In memory, loopback only.

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/http_server.h"
#include "sim_common.h"

namespace ronavi::sim {

enum class FbMode { accept, degraded, invalid, rate_limited, server_error, silent, not_json };
const char* fb_mode_name(FbMode m);
std::optional<FbMode> fb_mode_from(std::string_view name);

class FeedbackSink {
 public:
  void set_mode(FbMode m, int status = 503);
  // Items kept, one per client_id, in order of first arrival.
  Json received() const;
  // Every POST to /fb, in order: {client_id, answered status}.
  Json posts() const;
  Json state_json() const;
  bool apply_json(const Json& change, std::string* error);
  platform::ServerResponse handle(const platform::ServerRequest& req);

 private:
  mutable std::mutex mu_;
  FbMode mode_ = FbMode::accept;
  int status_ = 503;
  long long retry_after_ = 60;
  int delay_ms_ = 0;  // each /fb answer waits this long first
  std::string message_;
  std::deque<FbMode> queue_;  // one-off modes used before the standing one
  std::vector<Json> items_;
  std::map<std::string, std::string> ids_;  // client_id -> id given
  std::vector<Json> posts_;
};

class FeedbackServer : public SimServer {
 public:
  explicit FeedbackServer(FeedbackSink& sink);
};

}  // namespace ronavi::sim
