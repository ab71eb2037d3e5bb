#pragma once
// A small HTTP/1.1 server for loopback use: the portal simulator, tests and
// the GUI's local bridge. Binds 127.0.0.1 only, exclusively. Every
// connection gets its own thread and is closed after one answer
// (Connection: close).
//
// Peers are not trusted: the number of connections is capped, the whole
// request (head and body) must arrive within one deadline, bodies are taken
// only up to a size, and heads that could be read two ways (duplicate
// Content-Length, Transfer-Encoding, blanks before a colon, folded lines)
// are refused.

#include <atomic>
#include <cstddef>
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
  // Number of header lines with this name.
  int header_count(std::string_view name) const;
};

// Writes a piece of a streamed answer; false once the peer is gone, stopped
// taking data, or the server stops. An empty piece writes nothing and only
// checks that.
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
  // When set, the headers go out at once without Content-Length and this
  // writes the body as it likes (e.g. server-sent events); the connection
  // closes after. The request deadline does not apply to it. It is called
  // even when the head could not be sent (its writes then fail).
  std::function<void(const StreamWriter&)> streamer;

  static ServerResponse text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  static ServerResponse silence();
  static ServerResponse hang_up();
};

using ServerHandler = std::function<ServerResponse(const ServerRequest&)>;

struct ServerLimits {
  // Connections served at once; one more is answered 503 and closed.
  int max_connections = 64;
  // Time from accepting a connection until its whole request has arrived
  // (a total, not an idle timer); then 408 and close.
  double request_deadline_s = 10;
  // Request line and headers together; beyond: 431.
  size_t max_head = 16 * 1024;
  int max_header_lines = 100;
  // Declared body length; beyond: 413 before a byte of the body is read.
  size_t max_body = 1u << 20;
  // A peer that takes no byte of our answer for this long is dropped.
  double write_stall_s = 30;
  // Monotonic seconds (tests pin it); empty: the steady clock.
  std::function<double()> now;
  // Starts a connection's thread (tests make it fail); empty: std::thread.
  // A failure (an exception) refuses that connection; the server goes on.
  std::function<std::thread(std::function<void()>)> start_thread;
};

class HttpServer {
 public:
  explicit HttpServer(ServerHandler handler, ServerLimits limits = {});
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1:<port> (0: an ephemeral port) and starts accepting.
  // False (with error_text()) when the port cannot be bound, also when
  // another socket holds it.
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
  double now() const;

  ServerHandler handler_;
  ServerLimits limits_;
  std::intptr_t listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::string error_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> conns_;
};

// Parses a request head (request line and header lines, without the blank
// line that ends it). Returns 0 and fills method, target, path, query and
// headers, with the declared body length in `content_length`; or the status
// to refuse it with: 400 (malformed, ambiguous length, target not starting
// with "/"), 413 (declared body over `max_body`), 431 (too many lines),
// 501 (a transfer coding).
int parse_request_head(std::string_view head, ServerRequest& req, size_t& content_length,
                       const ServerLimits& limits = {});

// Reason phrase of a status ("OK", "Not Found", ...).
const char* http_reason(int status);
// RFC 7231 date of a Unix time ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date(long long unix_seconds);

// --- static files ------------------------------------------------------------

// The file below `root` that a request path names, or nullopt when the path
// is not a plain one (bad or encoded escapes of "..", ".", "/" or "\",
// NUL and other control characters, drive letters, empty segments, device
// names, invalid UTF-8), names no regular file, or leads outside `root`
// through a link. "/" names "index.html".
std::optional<std::string> static_file_path(const std::string& root, std::string_view request_path);
// Content type by extension (html, css, js, svg, png, ico, json, woff2);
// "application/octet-stream" for others.
const char* static_content_type(std::string_view file_name);
// 200 with the file and its type, or 404.
ServerResponse static_file(const std::string& root, std::string_view request_path);

}  // namespace ronavi::platform
