#pragma once
// An HttpClient double for the portal client and the probe: answers each
// request with the next scripted response (or from a handler) and records
// what it was asked.

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/http.h"

namespace ronavi::test {

inline platform::HttpResponse answer(std::string body, int status = 200) {
  platform::HttpResponse r;
  r.error = platform::HttpError::none;
  r.status = status;
  r.body = std::move(body);
  return r;
}

inline platform::HttpResponse failure(platform::HttpError e, std::string text = "boom") {
  platform::HttpResponse r;
  r.error = e;
  r.error_text = std::move(text);
  return r;
}

class ScriptedHttp : public platform::HttpClient {
 public:
  std::deque<platform::HttpResponse> script;
  std::function<platform::HttpResponse(const platform::HttpRequest&)> handler;
  platform::HttpResponse fallback = failure(platform::HttpError::refused);
  std::vector<platform::HttpRequest> requests;
  size_t streamed = 0;  // bytes handed to stream callbacks

  platform::HttpResponse send(const platform::HttpRequest& req) override {
    requests.push_back(req);
    if (handler) return handler(req);
    if (script.empty()) return fallback;
    auto r = script.front();
    script.pop_front();
    return r;
  }

  platform::HttpResponse stream(const platform::HttpRequest& req, const std::function<bool(std::string_view)>& on_block,
                                const platform::HttpHeadCallback& on_head = {}) override {
    auto r = send(req);
    if (!r.answered()) return r;
    if (on_head) on_head(r.status, r.headers);
    std::string body = std::move(r.body);
    r.body.clear();
    for (size_t i = 0; i < body.size(); i += 100) {
      std::string_view block(body.data() + i, std::min<size_t>(100, body.size() - i));
      streamed += block.size();
      if (!on_block(block)) {
        r.error = platform::HttpError::aborted;
        break;
      }
    }
    return r;
  }

  std::string header(size_t i, const std::string& name) const {
    for (const auto& [k, v] : requests.at(i).headers)
      if (k == name) return v;
    return "<none>";
  }
};

// Hands requests whose URL starts with `prefix` to `matched` and all others
// to `rest`: one HTTP port for two counterparts (an endpoint and the
// probes, say).
class RouteHttp : public platform::HttpClient {
 public:
  RouteHttp(std::string prefix, platform::HttpClient& matched, platform::HttpClient& rest)
      : prefix_(std::move(prefix)), matched_(matched), rest_(rest) {}
  platform::HttpResponse send(const platform::HttpRequest& req) override { return pick(req).send(req); }
  platform::HttpResponse stream(const platform::HttpRequest& req, const std::function<bool(std::string_view)>& on_block,
                                const platform::HttpHeadCallback& on_head = {}) override {
    return pick(req).stream(req, on_block, on_head);
  }

 private:
  platform::HttpClient& pick(const platform::HttpRequest& req) {
    return req.url.rfind(prefix_, 0) == 0 ? matched_ : rest_;
  }
  std::string prefix_;
  platform::HttpClient& matched_;
  platform::HttpClient& rest_;
};

}  // namespace ronavi::test
