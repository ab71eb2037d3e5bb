#pragma once
// The loopback channel between the page and the bridge: one HTTP server on
// 127.0.0.1 with an ephemeral port and a per-process token.
//
//   POST /api/<method>       header X-Ronavi-Token, body = JSON payload
//                            (empty: none) -> 200 with the envelope
//   GET  /api/events?token=  server-sent events, one `data:` line
//                            {"type": .., "payload": ..} per event
//   GET  /<file>             the front-end folder, "/" = index.html
//
// The guard comes first: a Host other than 127.0.0.1:<port> / localhost:<port>
// or a foreign Origin gets 403 on every path; an /api/ request without the
// token gets 403. Nothing runs for a refused request. The token is in no
// answer and no log line; no CORS headers are sent.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/http_server.h"

namespace ronavi::app {

// One page call: method name and payload (null: none) -> envelope.
using Dispatcher = std::function<Json(const std::string& method, const Json& payload)>;
// True for the names the page may call.
using MethodPredicate = std::function<bool(std::string_view method)>;

struct ChannelOptions {
  std::string static_dir;
  // A first launch's launch object ({view?, open_route?}), sent as event
  // "launch" to every stream when it connects; null: none.
  Json launch;
  double keepalive_s = 15;
  // Events a stream may fall behind by; then that stream is closed (the
  // page's EventSource reconnects) and no emitter ever waits for it.
  size_t stream_queue = 256;
  // Monotonic seconds for the keep-alive timer (tests); empty: steady clock.
  std::function<double()> now;
  platform::ServerLimits limits;
};

class Channel {
 public:
  Channel(Dispatcher dispatch, MethodPredicate is_method, ChannelOptions options = {});
  ~Channel();  // stops
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Makes a fresh token and starts serving on an ephemeral port. False
  // (with error_text()) when no token or no port could be had.
  bool start();
  // Ends every stream and connection; joins their threads.
  void stop();
  int port() const;
  // "http://127.0.0.1:<port>/#token=<64 lowercase hex>".
  std::string url() const;
  const std::string& token() const;
  const std::string& error_text() const;

  // Queues one event for every open stream; never blocks on a client.
  // Any thread.
  void emit(const std::string& type, const Json& payload);
  // Open event streams (tests).
  size_t stream_count() const;

  // The whole answer to one request, guard included (the server calls it).
  platform::ServerResponse handle(const platform::ServerRequest& req);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Equal byte strings, in time that depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace ronavi::app
