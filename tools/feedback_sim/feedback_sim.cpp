#include "feedback_sim.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

namespace ronavi::sim {
namespace {

// Bounds the post log alone; the kept items are not cut by it.
constexpr size_t MAX_POSTS = 1000;
// 4 MiB. A longer body is not parsed and is treated like one that is not JSON.
constexpr size_t MAX_BODY = 4u << 20;

const std::pair<FbMode, const char*> MODE_NAMES[] = {
    {FbMode::accept, "accept"},
    {FbMode::degraded, "degraded"},
    {FbMode::invalid, "invalid"},
    {FbMode::rate_limited, "rate_limited"},
    {FbMode::server_error, "server_error"},
    {FbMode::silent, "silent"},
    {FbMode::not_json, "not_json"},
};

}  // namespace

const char* fb_mode_name(FbMode m) {
  for (auto [k, n] : MODE_NAMES)
    if (k == m) return n;
  return "accept";
}

// The match is exact, including case. An unknown name gives nullopt, and the caller decides what
// that means.
std::optional<FbMode> fb_mode_from(std::string_view name) {
  for (auto [k, n] : MODE_NAMES)
    if (name == n) return k;
  return std::nullopt;
}

// The status has an effect only in server_error mode. The queue is left alone, so modes already
// queued still come before the new one.
void FeedbackSink::set_mode(FbMode m, int status) {
  std::lock_guard lk(mu_);
  mode_ = m;
  status_ = status;
}

Json FeedbackSink::received() const {
  std::lock_guard lk(mu_);
  Json out = Json::array();
  for (const auto& i : items_) out.push_back(i);
  return out;
}

Json FeedbackSink::posts() const {
  std::lock_guard lk(mu_);
  Json out = Json::array();
  for (const auto& p : posts_) out.push_back(p);
  return out;
}

Json FeedbackSink::state_json() const {
  std::lock_guard lk(mu_);
  Json q = Json::array();
  for (auto m : queue_) q.push_back(fb_mode_name(m));
  return Json{{"mode", fb_mode_name(mode_)}, {"status", status_},     {"retry_after", retry_after_},
              {"message", message_},         {"delay_ms", delay_ms_}, {"queue", q},
              {"items", items_.size()},      {"posts", posts_.size()}};
}

bool FeedbackSink::apply_json(const Json& c, std::string* error) {
  if (!c.is_object()) {
    *error = "change must be an object";
    return false;
  }
  std::lock_guard lk(mu_);
  // Mode, status, retry_after, message and queue are worked out in locals and stored after the
  // whole change has been read, so an unknown mode name leaves these five as they were.
  FbMode mode = mode_;
  int status = status_;
  long long ra = retry_after_;
  std::string msg = message_;
  std::deque<FbMode> queue = queue_;
  try {
    if (c.contains("mode")) {
      auto m = fb_mode_from(c["mode"].get<std::string>());
      if (!m) throw std::invalid_argument("unknown mode");
      mode = *m;
    }
    if (c.contains("status")) {
      status = c["status"].get<int>();
      // The status is meant for server_error, so 503 passes and 404 is refused.
      if (status < 500 || status > 599) throw std::invalid_argument("status must be 5xx");
    }
    if (c.contains("retry_after")) ra = c["retry_after"].get<long long>();
    // Out-of-range values are clamped, not refused: -5 becomes 0 and 60000 becomes 30000.
    if (c.contains("delay_ms")) delay_ms_ = std::clamp(c["delay_ms"].get<int>(), 0, 30000);
    if (c.contains("message")) msg = c["message"].get<std::string>();
    if (c.contains("queue")) {
      // The given list replaces the queue and is not appended to it, so an empty list clears it.
      queue.clear();
      for (const auto& n : c["queue"]) {
        auto m = fb_mode_from(n.get<std::string>());
        if (!m) throw std::invalid_argument("unknown mode in queue");
        queue.push_back(*m);
      }
    }
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  mode_ = mode;
  status_ = status;
  retry_after_ = ra;
  message_ = msg;
  queue_ = queue;
  // Runs after the new values are stored, so it wins over a mode or queue in the same change.
  // Status, retry_after, message and delay keep their values.
  if (c.value("reset", false)) {
    items_.clear();
    ids_.clear();
    posts_.clear();
    queue_.clear();
    mode_ = FbMode::accept;
  }
  return true;
}

platform::ServerResponse FeedbackSink::handle(const platform::ServerRequest& req) {
  if (req.path.starts_with("/__sim/")) {
    // What was received holds student numbers: loopback names only.
    if (!loopback_host(req)) return json_answer(403, Json{{"error", "loopback host only"}});
    if (req.path == "/__sim/received") return json_answer(200, received());
    if (req.path == "/__sim/posts") return json_answer(200, posts());
    if (req.path == "/__sim/state") return state_answer(*this, req);
    return json_answer(404, Json{{"error", "no such admin path"}});
  }
  if (req.path != "/fb") return json_answer(404, Json{{"code", "NOT_FOUND"}});
  if (req.method != "POST") return json_answer(405, Json{{"code", "METHOD"}});
  int delay = 0;
  {
    std::lock_guard lk(mu_);
    delay = delay_ms_;
  }
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  std::lock_guard lk(mu_);
  FbMode mode = mode_;
  if (!queue_.empty()) {
    mode = queue_.front();
    queue_.pop_front();
  }
  auto doc = req.body.size() <= MAX_BODY ? json::parse(req.body) : std::nullopt;
  std::string cid = doc && doc->is_object() && doc->contains("client_id") && (*doc)["client_id"].is_string()
                        ? (*doc)["client_id"].get<std::string>()
                        : "";
  platform::ServerResponse r;
  switch (mode) {
    case FbMode::silent:
      r = platform::ServerResponse::silence();
      break;
    case FbMode::not_json:
      r = platform::ServerResponse::text(200, "<html>ok</html>", "text/html");
      break;
    case FbMode::server_error:
      r = json_answer(status_, Json{{"code", "SERVER"}});
      break;
    case FbMode::rate_limited:
      r = json_answer(429, Json{{"code", "RATE_LIMITED"}, {"retry_after", retry_after_}});
      break;
    case FbMode::invalid: {
      Json b{{"code", "VALIDATION"}};
      if (!message_.empty()) b["message"] = message_;
      r = json_answer(400, b);
      break;
    }
    case FbMode::accept:
    case FbMode::degraded: {
      if (!doc || !doc->is_object() || cid.empty()) {
        r = json_answer(400, Json{{"code", "VALIDATION"}, {"message", "不是反馈"}});
        break;
      }
      auto it = ids_.find(cid);
      if (it == ids_.end()) {
        it = ids_.emplace(cid, fmt::format("fb-{}", ids_.size() + 1)).first;
        items_.push_back(*doc);
      }
      r = json_answer(200,
                      Json{{"code", mode == FbMode::accept ? "SUBMITTED" : "SUBMITTED_DEGRADED"}, {"id", it->second}});
      break;
    }
  }
  posts_.push_back(Json{{"client_id", cid}, {"mode", fb_mode_name(mode)}});
  if (posts_.size() > MAX_POSTS) posts_.erase(posts_.begin());
  return r;
}

// The handler keeps a reference to the sink, so the sink must outlive the server.
FeedbackServer::FeedbackServer(FeedbackSink& sink)
    : SimServer([&sink](const platform::ServerRequest& r) { return sink.handle(r); }) {}

}  // namespace ronavi::sim
