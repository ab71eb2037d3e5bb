#pragma once
// A small HTTP/1.1 server for loopback use: the portal simulator, tests and
// the GUI's local bridge. Binds 127.0.0.1 only. Every connection gets its own
// thread and is closed after one answer (Connection: close).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http.h"

namespace ronavi::platform {

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target before "?"
  std::string query;   // target after "?" (raw, still percent-encoded)
  HttpHeaders headers;
  std::string body;
  std::string peer;  // "127.0.0.1:<port>"

  std::optional<std::string> header(std::string_view name) const;
};

// Writes a piece of a streamed answer; false once the peer is gone or the
// server stops. An empty piece writes nothing and only checks that.
using StreamWriter = std::function<bool(std::string_view)>;

struct ServerResponse {
  enum class Action {
    answer,  // send status, headers and body
    silent,  // keep the connection open and send nothing until the peer leaves or the server stops
    close,   // close the connection without a byte
  };
  Action action = Action::answer;
  int status = 200;
  // Date, Content-Length and Connection are added when absent.
  HttpHeaders headers;
  std::string body;
  // When set, the headers go out without Content-Length and this writes the
  // body as it likes (e.g. server-sent events); the connection closes after.
  std::function<void(const StreamWriter&)> streamer;

  static ServerResponse text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  static ServerResponse silence();
  static ServerResponse hang_up();
};

using ServerHandler = std::function<ServerResponse(const ServerRequest&)>;

class HttpServer {
 public:
  explicit HttpServer(ServerHandler handler);
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1:<port> (0: an ephemeral port) and starts accepting.
  // False (with error_text()) when the port cannot be bound.
  bool start(int port = 0);
  // Stops accepting, ends held and streaming connections, joins all threads.
  void stop();
  int port() const { return port_; }
  bool stopping() const { return stopping_; }
  const std::string& error_text() const { return error_; }

 private:
  struct Conn;
  void accept_loop();
  void serve(Conn* c);
  void reap(bool all);

  ServerHandler handler_;
  std::intptr_t listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::string error_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> conns_;
};

// Reason phrase of a status ("OK", "Not Found", ...).
const char* http_reason(int status);
// RFC 7231 date of a Unix time ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date(long long unix_seconds);

}  // namespace ronavi::platform
