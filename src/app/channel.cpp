/*
 * Serves the page over loopback HTTP and pushes events to it through long-lived responses. A
 * request passes the Host and Origin guard first, then the token check if it is an API path, and
 * only then reaches a method, an event stream or a static file. Each event request owns a queue
 * that emit fills from any thread and run_stream empties while answering. Where both locks are
 * needed, Impl::mu is taken before a stream's own mutex. The port, token and accepted hosts exist
 * only after start has succeeded.
 */
#include "app/channel.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "core/crashlog.h"
#include "core/logsetup.h"
#include "base/utf8.h"
#include "platform/random.h"

namespace ronavi::app {
namespace {

using platform::ServerRequest;
using platform::ServerResponse;

constexpr size_t TOKEN_BYTES = 32;
constexpr int MAX_PAYLOAD_DEPTH = 64;
constexpr auto STREAM_TICK = std::chrono::milliseconds(100);

const Logger log_{"ronavi.app.channel"};

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Json error_envelope(const std::string& message) {
  Json e = Json::object();
  e["ok"] = false;
  e["code"] = "INTERNAL";
  e["message"] = message;
  return e;
}

ServerResponse json_answer(int status, const Json& v) {
  return ServerResponse::text(status, json::dump_compact(v), "application/json; charset=utf-8");
}

// The blank line at the end is what makes an EventSource deliver the event.
std::string event_frame(const std::string& type, const Json& payload) {
  Json ev = Json::object();
  ev["type"] = type;
  ev["payload"] = payload;
  // One line: the compact form escapes every line break inside strings.
  return "data: " + json::dump_compact(ev) + "\n\n";
}

// The value of `name` in a raw query string, as sent; nullopt when absent.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  // The first match wins, and a name without "=" yields an empty string. For "a=1&token=ab", the
  // first part does not match, four characters are dropped, and "token=ab" gives "ab". Values are
  // not percent-decoded, which a hex token does not need.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    size_t eq = part.find('=');
    if (part.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Shared by the list in Impl and the running response, so it outlives whichever lets go first. Its
// mutex guards the queue and both flags; the flags are never reset, so an overflowed or closed
// stream is finished for good.
struct Stream {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool overflow = false;
  bool closed = false;
  double opened = 0;  // the keep-alive counts from here, before the head goes out
};

}  // namespace

bool constant_time_equal(std::string_view a, std::string_view b) {
  size_t n = a.size() > b.size() ? a.size() : b.size();
  // A length difference has to count by itself: the shorter side is padded with zeros below, so
  // "ab" and "ab" plus a zero byte would otherwise compare equal.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    // Differences are collected instead of ending the loop, so the time does not show where the
    // first one lies.
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

struct Channel::Impl {
  Dispatcher dispatch;
  MethodPredicate is_method;
  ChannelOptions opt;
  std::string token;
  std::string error;
  std::unique_ptr<platform::HttpServer> server;
  int port = 0;
  // Guards only the list of streams.
  mutable std::mutex mu;
  std::vector<std::shared_ptr<Stream>> streams;
  std::vector<std::string> hosts, origins;

  double now() const { return opt.now ? opt.now() : steady_seconds(); }

  bool guard_passes(const ServerRequest& req) const {
    // Exactly one Host is required, and it must match in full, port included and case ignored.
    // Another host name that resolves to this machine is therefore refused.
    if (req.header_count("Host") != 1) return false;
    std::string host = *req.header("Host");
    bool host_ok = false;
    for (const auto& h : hosts) host_ok |= utf8::ascii_iequals(host, h);
    if (!host_ok) return false;
    // A missing Origin passes, because browsers omit it on ordinary navigation. The literal "null"
    // matches neither entry and is refused.
    int n_origin = req.header_count("Origin");
    if (n_origin > 1) return false;
    if (n_origin == 1) {
      std::string origin = *req.header("Origin");
      bool origin_ok = false;
      for (const auto& o : origins) origin_ok |= utf8::ascii_iequals(origin, o);
      if (!origin_ok) return false;
    }
    return true;
  }

  ServerResponse events(const ServerRequest& req) {
    (void)req;
    auto st = std::make_shared<Stream>();
    st->opened = now();
    {
      std::lock_guard lk(mu);
      // Registered before the answer starts, so an event emitted in between is queued and not
      // lost.
      streams.push_back(st);
    }
    ServerResponse r;
    r.headers.emplace_back("Content-Type", "text/event-stream; charset=utf-8");
    // The lambda holds a bare `this`, so the server has to be stopped before Impl goes away; the
    // destructor sees to that.
    r.streamer = [this, st](const platform::StreamWriter& w) {
      run_stream(*st, w);
      std::lock_guard lk(mu);
      std::erase(streams, st);
    };
    return r;
  }

  void run_stream(Stream& st, const platform::StreamWriter& w) {
    // Written directly, not through the queue, so it precedes anything emitted since the stream
    // was registered.
    if (!opt.launch.is_null() && !w(event_frame("launch", opt.launch))) return;
    double last = st.opened;
    for (;;) {
      std::deque<std::string> batch;
      bool dropped = false;
      {
        std::unique_lock lk(st.mu);
        // Wakes at once for work, or after a tick otherwise. An idle pass writes an empty string,
        // whose failure reveals that the client has left.
        st.cv.wait_for(lk, STREAM_TICK, [&] { return !st.queue.empty() || st.overflow || st.closed; });
        // Closing takes precedence over queued frames, which are then discarded.
        if (st.closed) return;
        // Taking the whole queue lets the slow writes happen without the lock, so emit never waits
        // for a client.
        batch.swap(st.queue);
        dropped = st.overflow;
      }
      if (dropped) return;  // fell too far behind: the client reconnects
      for (const auto& frame : batch)
        if (!w(frame)) return;
      if (!batch.empty()) {
        // Sent events put off the keep-alive: with the default 15 seconds, an event at second 10
        // moves it to second 25.
        last = now();
      } else if (now() - last >= opt.keepalive_s) {
        if (!w(": keep-alive\n\n")) return;
        last = now();
      } else if (!w("")) {
        return;  // the client left
      }
    }
  }

  ServerResponse call(const ServerRequest& req) {
    // Drops the five characters of "/api/", a prefix route has already checked.
    std::string method = req.path.substr(5);
    if (req.method != "POST") {
      auto r = json_answer(405, error_envelope("请求方式不对"));
      r.headers.emplace_back("Allow", "POST");
      return r;
    }
    // An unset predicate refuses every name.
    if (!is_method || !is_method(method)) return json_answer(404, error_envelope("没有这个接口"));
    Json payload;  // null: no payload
    if (!req.body.empty()) {
      std::optional<Json> parsed;
      // Depth is measured before parsing, so deeply nested input is turned away without the parser
      // descending into it.
      if (json::depth_within(req.body, MAX_PAYLOAD_DEPTH)) parsed = json::parse(req.body);
      if (!parsed) return json_answer(400, error_envelope("请求内容不是有效的 JSON"));
      payload = std::move(*parsed);
    }
    // Encoding the result is covered too. The page gets a fixed text, and the details go only to
    // the log.
    try {
      return json_answer(200, dispatch(method, payload));
    } catch (...) {
      log_.exception("channel: 调用 " + method + " 失败", crashlog::format_current());
    }
    return json_answer(500, error_envelope("出了点问题,再试一次"));
  }

  // Headers are added after routing, so refusals carry them as well.
  ServerResponse handle(const ServerRequest& req) {
    ServerResponse r = route(req);
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    if (req.path.starts_with("/api/")) r.headers.emplace_back("Cache-Control", "no-store");
    return r;
  }

  ServerResponse route(const ServerRequest& req) {
    bool api = req.path.starts_with("/api/");
    if (!guard_passes(req))
      return api ? json_answer(403, error_envelope("拒绝访问")) : ServerResponse::text(403, "forbidden\n");
    if (api) {
      std::optional<std::string> given;
      // An EventSource cannot set request headers, so this one path takes its token from the
      // query.
      if (req.path == "/api/events") {
        given = query_param(req.query, "token");
      } else if (req.header_count("X-Ronavi-Token") == 1) {
        given = req.header("X-Ronavi-Token");
      }
      if (!given || !constant_time_equal(*given, token)) return json_answer(403, error_envelope("拒绝访问"));
      if (req.path == "/api/events") {
        if (req.method != "GET") {
          auto r = json_answer(405, error_envelope("请求方式不对"));
          r.headers.emplace_back("Allow", "GET");
          return r;
        }
        return events(req);
      }
      return call(req);
    }
    if (req.method != "GET" && req.method != "HEAD") {
      auto r = ServerResponse::text(405, "method not allowed\n");
      r.headers.emplace_back("Allow", "GET, HEAD");
      return r;
    }
    // Static files need no token: the page has to load before its script can read one from the
    // address.
    return platform::static_file(opt.static_dir, req.path);
  }
};

Channel::Channel(Dispatcher dispatch, MethodPredicate is_method, ChannelOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->dispatch = std::move(dispatch);
  impl_->is_method = std::move(is_method);
  impl_->opt = std::move(options);
}

Channel::~Channel() { stop(); }

bool Channel::start() {
  unsigned char raw[TOKEN_BYTES];
  if (!platform::secure_random(raw, sizeof raw)) {
    impl_->error = "no random token";
    return false;
  }
  static const char* hex = "0123456789abcdef";
  impl_->token.clear();
  for (unsigned char b : raw) {
    impl_->token.push_back(hex[b >> 4]);
    impl_->token.push_back(hex[b & 15]);
  }
  impl_->server = std::make_unique<platform::HttpServer>(
      [this](const platform::ServerRequest& req) { return impl_->handle(req); }, impl_->opt.limits);
  // Port 0 lets the system pick a free port, so the accepted hosts and origins can be built only
  // afterwards.
  if (!impl_->server->start(0)) {
    impl_->error = impl_->server->error_text();
    impl_->server.reset();
    return false;
  }
  impl_->port = impl_->server->port();
  std::string p = std::to_string(impl_->port);
  impl_->hosts = {"127.0.0.1:" + p, "localhost:" + p};
  impl_->origins = {"http://127.0.0.1:" + p, "http://localhost:" + p};
  return true;
}

// The streams are closed before the server stops, since stopping joins the threads that run them.
// The list lock must be free by then: each ending stream takes it to unregister, and holding it
// here would deadlock.
void Channel::stop() {
  {
    std::lock_guard lk(impl_->mu);
    for (auto& st : impl_->streams) {
      std::lock_guard sl(st->mu);
      st->closed = true;
      st->cv.notify_all();
    }
  }
  if (impl_->server) impl_->server->stop();
}

int Channel::port() const { return impl_->port; }

// The token sits in the fragment, which browsers do not send, so it stays out of the request line.
std::string Channel::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/#token=" + impl_->token;
}

const std::string& Channel::token() const { return impl_->token; }
const std::string& Channel::error_text() const { return impl_->error; }

void Channel::emit(const std::string& type, const Json& payload) {
  std::string frame;
  try {
    // Encoded once, before any lock is taken, and then copied to each stream.
    frame = event_frame(type, payload);
  } catch (const std::exception&) {
    log_.warning("channel: 事件 " + type + " 无法编码,已丢弃");
    return;
  }
  std::lock_guard lk(impl_->mu);
  for (auto& st : impl_->streams) {
    std::lock_guard sl(st->mu);
    if (st->overflow || st->closed) continue;
    // With the default limit of 256, an event that finds 256 waiting clears the queue and ends the
    // stream. The client sees a break instead of a silent gap.
    if (st->queue.size() >= impl_->opt.stream_queue) {
      st->overflow = true;
      st->queue.clear();
    } else {
      st->queue.push_back(frame);
    }
    st->cv.notify_all();
  }
}

size_t Channel::stream_count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->streams.size();
}

platform::ServerResponse Channel::handle(const platform::ServerRequest& req) { return impl_->handle(req); }

}  // namespace ronavi::app
