#include "platform/http_server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "base/files.h"
#include "base/utf8.h"

namespace ronavi::platform {
namespace {

#ifdef _WIN32
using sock_t = SOCKET;
const sock_t BAD_SOCK = INVALID_SOCKET;
void close_sock(sock_t s) { closesocket(s); }
// Returns the events that occurred, or 0 for both a timeout and a failed poll, so callers treat a
// failure as an empty tick and look again. The other platform's variant keeps the same contract.
int poll_fd(sock_t s, short events, int ms) {
  WSAPOLLFD p{};
  p.fd = s;
  p.events = events;
  return WSAPoll(&p, 1, ms) > 0 ? p.revents : (0);
}
constexpr int SEND_FLAGS = 0;
const int SHUT_BOTH = SD_BOTH;
const int SHUT_SEND = SD_SEND;
void net_init() {
  // The static initialiser runs WSAStartup once, however many servers are started.
  static const bool ok = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)ok;
}
// Not inherited by the processes we start (the browser window, the installer).
sock_t new_socket() { return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT); }
sock_t accept_sock(sock_t ls, sockaddr_in* peer, socklen_t* len) {
  sock_t s = ::accept(ls, reinterpret_cast<sockaddr*>(peer), len);
  if (s != BAD_SOCK) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return s;
}
#else
using sock_t = int;
const sock_t BAD_SOCK = -1;
void close_sock(sock_t s) { ::close(s); }
int poll_fd(sock_t s, short events, int ms) {
  pollfd p{};
  p.fd = s;
  p.events = events;
  return ::poll(&p, 1, ms) > 0 ? p.revents : 0;
}
// Writing to a peer that has gone must come back as an error; without this flag the SIGPIPE signal
// would end the process by default.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
const int SHUT_BOTH = SHUT_RDWR;
const int SHUT_SEND = SHUT_WR;
void net_init() {}
sock_t new_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP); }
sock_t accept_sock(sock_t ls, sockaddr_in* peer, socklen_t* len) {
  return ::accept4(ls, reinterpret_cast<sockaddr*>(peer), len, SOCK_CLOEXEC);
}
#endif

// Longest single poll, and so roughly how long a waiting loop takes to notice stopping_. An idle
// loop wakes about 20 times a second.
constexpr int TICK_MS = 50;
// A page or a script may open a burst of connections at once.
constexpr int LISTEN_BACKLOG = 256;

sock_t S(std::intptr_t v) { return static_cast<sock_t>(v); }

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating zero of its string, so a zero character has to be excluded
  // separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

std::string trim_ows(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// True while the peer has not closed its side (a waiting stream uses this).
bool peer_alive(sock_t s) {
  // A timeout of 0 looks without waiting.
  int rev = poll_fd(s, POLLIN, 0);
  if (rev & (POLLERR | POLLHUP | POLLNVAL)) return false;
  if (!(rev & POLLIN)) return true;
  char c;
  // Readable means either data or the end of the stream. Peeking tells them apart and leaves the
  // byte in place for a later read.
  return ::recv(s, &c, 1, MSG_PEEK) > 0;
}

// Sends all of `data`; false when the peer is gone, the server stops, or
// the peer takes nothing for `stall_s` seconds.
bool send_all(sock_t s, std::string_view data, const std::atomic<bool>& stopping, double stall_s,
              const std::function<double()>& now) {
  // An empty piece sends nothing, but tells a streamer whether going on is worthwhile.
  if (data.empty()) return !stopping && peer_alive(s);
  double last = now();
  while (!data.empty()) {
    if (stopping) return false;
    int rev = poll_fd(s, POLLOUT, TICK_MS);
    if (rev == 0) {
      // Measured from the last progress, not from the start, so a slow peer that keeps reading may
      // take as long as it needs.
      if (now() - last > stall_s) return false;
      continue;
    }
    if (rev & (POLLERR | POLLHUP | POLLNVAL)) return false;
    // Capped at 1 MiB so that the length fits the int that Winsock's send takes. The call may
    // accept less than offered, which is why only the sent part is removed and the loop goes on.
    int chunk = static_cast<int>(std::min<size_t>(data.size(), 1 << 20));
    auto n = ::send(s, data.data(), chunk, SEND_FLAGS);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
    last = now();
  }
  return true;
}

// After an answer that did not read the whole request: stop sending, then
// take and drop what the peer still sends for a moment, so that closing
// with unread data does not reset the connection before the peer has read
// our answer.
void linger_close(sock_t s, const std::atomic<bool>& stopping) {
  ::shutdown(s, SHUT_SEND);
  char tmp[4096];
  size_t dropped = 0;
  // At most 20 rounds of up to 50 ms, so about one second; it ends sooner when the peer closes or
  // the server stops.
  for (int ticks = 0; ticks < 20 && !stopping && dropped < (256u << 10); ++ticks) {
    int rev = poll_fd(s, POLLIN, TICK_MS);
    if (rev == 0) continue;
    auto n = ::recv(s, tmp, sizeof tmp, 0);
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
}

// Three results are in use: {0, true} goes on to the handler, {408, true} and the like are
// answered with a refusal, and {0, false} closes without a word.
struct ReadOutcome {
  int status = 0;       // 0: a whole request; else the status to refuse it with
  bool respond = true;  // false: the peer left or the server stops (nothing to say)
};

// Reads one request: head, then exactly the declared body. The deadline
// counts from `started` for the whole of it.
ReadOutcome read_request(sock_t s, ServerRequest& req, const std::atomic<bool>& stopping, const ServerLimits& lim,
                         const std::function<double()>& now, double started) {
  std::string buf;
  char tmp[16384];
  size_t head_end = std::string::npos;
  size_t need = 0;
  for (;;) {
    if (head_end != std::string::npos && buf.size() >= head_end + 4 + need) break;
    if (stopping) return {0, false};
    if (now() - started > lim.request_deadline_s) return {408, true};
    int rev = poll_fd(s, POLLIN, TICK_MS);
    if (rev == 0) continue;
    size_t room = sizeof tmp;
    if (head_end != std::string::npos) room = std::min(room, head_end + 4 + need - buf.size());
    auto n = ::recv(s, tmp, static_cast<int>(room), 0);
    if (n <= 0) return {0, false};
    size_t searched = buf.size() >= 3 ? buf.size() - 3 : 0;
    buf.append(tmp, static_cast<size_t>(n));
    if (head_end != std::string::npos) continue;
    head_end = buf.find("\r\n\r\n", searched);
    if (head_end == std::string::npos) {
      if (buf.size() > lim.max_head) return {431, true};
      continue;
    }
    if (head_end > lim.max_head) return {431, true};
    if (int st = parse_request_head(std::string_view(buf).substr(0, head_end), req, need, lim)) return {st, true};
    // A client that waits for leave to send its body gets it.
    if (auto ex = req.header("Expect");
        ex && utf8::ascii_iequals(*ex, "100-continue") && need > 0 && buf.size() < head_end + 4 + need)
      if (!send_all(s, "HTTP/1.1 100 Continue\r\n\r\n", stopping, lim.write_stall_s, now)) return {0, false};
  }
  req.body = buf.substr(head_end + 4, need);
  return {0, true};
}

// Date, Content-Length and Connection set by the handler are kept, and missing ones are filled in.
// A streamed answer gets no computed length; the closing of the connection marks its end.
std::string head_of(const ServerResponse& r, bool streamed) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + http_reason(r.status) + "\r\n";
  bool has_date = false, has_len = false, has_conn = false;
  for (const auto& [k, v] : r.headers) {
    has_date |= utf8::ascii_iequals(k, "Date");
    has_len |= utf8::ascii_iequals(k, "Content-Length");
    has_conn |= utf8::ascii_iequals(k, "Connection");
    out += k + ": " + v + "\r\n";
  }
  if (!has_date) out += "Date: " + http_date(std::time(nullptr)) + "\r\n";
  if (!has_len && !streamed) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  if (!has_conn) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// The length is computed from the same text that is appended afterwards, so the two must stay
// equal: for 408 the body is "Request Timeout" and a line feed, 16 bytes.
std::string refusal(int status) {
  return head_of(ServerResponse::text(status, std::string(http_reason(status)) + "\n"), false) + http_reason(status) +
         "\n";
}

// 503 on the accepting thread, which must not wait for the peer: one
// write into the empty send buffer, and what the peer sent already is
// taken so that the close does not reset the answer away.
void refuse_now(sock_t s) {
  std::string r = refusal(503);
  ::send(s, r.data(), static_cast<int>(r.size()), SEND_FLAGS);
  ::shutdown(s, SHUT_SEND);
#ifndef _WIN32
  char tmp[4096];
  while (::recv(s, tmp, sizeof tmp, MSG_DONTWAIT) > 0) {
  }
#endif
  close_sock(s);
}

}  // namespace

// Returns 0 for an acceptable head, else the status to refuse it with; `req` may then be only
// partly filled. `head` comes without the closing blank line, so its last line has no line end,
// and content_length stays 0 unless a valid length was given.
int parse_request_head(std::string_view head, ServerRequest& req, size_t& content_length, const ServerLimits& lim) {
  content_length = 0;
  size_t eol = head.find("\r\n");
  std::string_view first = head.substr(0, eol);
  // method SP target SP version, nothing else.
  size_t sp1 = first.find(' ');
  if (sp1 == std::string_view::npos) return 400;
  size_t sp2 = first.find(' ', sp1 + 1);
  // A third blank is refused as well, since it would leave open where the target ends.
  if (sp2 == std::string_view::npos || first.find(' ', sp2 + 1) != std::string_view::npos) return 400;
  std::string_view method = first.substr(0, sp1);
  std::string_view target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = first.substr(sp2 + 1);
  if (!is_token(method)) return 400;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return 400;
  // Origin form only: no absolute URLs, no "*".
  if (target.empty() || target[0] != '/') return 400;
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7f) return 400;
  req.method = std::string(method);
  req.target = std::string(target);
  // Split at the first question mark: "/a?x=1?y" gives path "/a" and query "x=1?y". The path is
  // not percent-decoded here.
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  req.headers.clear();

  // A request line without headers has no line end; starting at the end of the head then skips the
  // loop.
  size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
  int lines = 0;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string_view::npos) e = head.size();
    std::string_view line = head.substr(pos, e - pos);
    pos = e + 2;
    if (++lines > lim.max_header_lines) return 431;
    // A folded line or a blank before the colon could be read two ways.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return 400;
    std::string_view value = line.substr(colon + 1);
    // Tabs are allowed inside a value. A lone carriage return or line feed is below 0x20 and is
    // refused, so it cannot pass for a line end later.
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return 400;
    req.headers.emplace_back(std::string(line.substr(0, colon)), trim_ows(value));
  }

  // Bodies are read by declared length only, so a transfer coding is refused before its bytes
  // could be mistaken for something else.
  if (req.header_count("Transfer-Encoding") > 0) return 501;
  int n_len = req.header_count("Content-Length");
  // Repeated lengths are refused even when they agree; the size of the body must have a single
  // reading.
  if (n_len > 1) return 400;
  if (n_len == 1) {
    std::string v = *req.header("Content-Length");
    // Digits only, so signs and blanks fail. At most 18 of them fit in 64 bits, which means stoull
    // cannot overflow and throw; the limit is then checked before the value is narrowed to size_t.
    if (v.empty() || v.size() > 18 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return 400;
    unsigned long long n = std::stoull(v);
    if (n > lim.max_body) return 413;
    content_length = static_cast<size_t>(n);
  }
  return 0;
}

std::optional<std::string> ServerRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (utf8::ascii_iequals(k, name)) return v;
  return std::nullopt;
}

// header() returns the first match only, so the parser needs this count to notice duplicates.
int ServerRequest::header_count(std::string_view name) const {
  int n = 0;
  for (const auto& h : headers) n += utf8::ascii_iequals(h.first, name) ? 1 : 0;
  return n;
}

ServerResponse ServerResponse::text(int status, std::string body, std::string content_type) {
  ServerResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

// Status and headers can stay at their defaults here and in hang_up(): serve() looks at the action
// first and sends neither.
ServerResponse ServerResponse::silence() {
  ServerResponse r;
  r.action = Action::silent;
  return r;
}

ServerResponse ServerResponse::hang_up() {
  ServerResponse r;
  r.action = Action::close;
  return r;
}

const char* http_reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::string http_date(long long unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday,
                months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// One accepted connection, owned by conns_ while its thread works through a raw pointer. `done` is
// atomic because that thread sets it and the acceptor reads it.
struct HttpServer::Conn {
  std::intptr_t fd = -1;
  std::string peer;
  double accepted = 0;
  std::thread th;
  std::atomic<bool> done{false};
};

HttpServer::HttpServer(ServerHandler handler, ServerLimits limits)
    : handler_(std::move(handler)), limits_(std::move(limits)) {
  if (!limits_.now) limits_.now = steady_seconds;
}

// The threads use this object, so they must have ended before its members are destroyed.
HttpServer::~HttpServer() { stop(); }

double HttpServer::now() const { return limits_.now(); }

bool HttpServer::start(int port) {
  net_init();
  sock_t s = new_socket();
  if (s == BAD_SOCK) {
    error_ = "socket() failed";
    return false;
  }
  // The port is ours alone: no other socket may bind it while we listen
  // (no SO_REUSEPORT; on Windows SO_REUSEADDR would even allow stealing it).
  int one = 1;
#ifdef _WIN32
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
#else
  // Only lets a restart bind over TIME_WAIT remnants; never a second listener.
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<unsigned short>(port));
  // Bound to the loopback address, so only programs on this machine can connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, LISTEN_BACKLOG) != 0) {
    error_ = "cannot bind 127.0.0.1:" + std::to_string(port);
    close_sock(s);
    return false;
  }
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  // With port 0 the system picks a free port, so the real number is read back from the socket.
  port_ = ntohs(addr.sin_port);
  listen_fd_ = static_cast<std::intptr_t>(s);
  // Set, like listen_fd_, before the thread starts, because accept_loop() reads both. Clearing the
  // flag also lets a stopped server be started again.
  stopping_ = false;
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

// Does nothing when the server is not running, so the destructor may follow an explicit call. The
// acceptor is joined first: after that nobody polls the listening socket and no entry can be added
// behind reap(true). Must not be called from a handler, whose own thread would then be joined.
void HttpServer::stop() {
  if (listen_fd_ == -1) return;
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  close_sock(S(listen_fd_));
  listen_fd_ = -1;
  // Connection threads notice stopping_ within a tick and close their sockets.
  reap(true);
}

void HttpServer::reap(bool all) {
  // Entries are moved out under the lock and joined after it is released, so the lock is not held
  // while waiting for a thread.
  std::vector<std::unique_ptr<Conn>> finished;
  {
    std::lock_guard lk(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || (*it)->done) {
        finished.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished)
    if (c->th.joinable()) c->th.join();
}

void HttpServer::accept_loop() {
  sock_t ls = S(listen_fd_);
  while (!stopping_) {
    // Done before the connections are counted, so finished ones do not use up the limit.
    reap(false);
    if (!(poll_fd(ls, POLLIN, TICK_MS) & POLLIN)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    sock_t cs = accept_sock(ls, &peer, &len);
    if (cs == BAD_SOCK) continue;
    size_t active;
    {
      std::lock_guard lk(mu_);
      active = conns_.size();
    }
    // A limit of zero or less still admits one connection. Only this thread adds entries, so the
    // count cannot grow between this check and the insertion below.
    if (active >= static_cast<size_t>(std::max(1, limits_.max_connections))) {
      refuse_now(cs);
      continue;
    }
    // Sends small pieces of a stream at once instead of holding them back to be merged with later
    // ones.
    int one = 1;
    ::setsockopt(cs, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    auto c = std::make_unique<Conn>();
    c->fd = static_cast<std::intptr_t>(cs);
    // The request deadline counts from here, so the time the thread needs to start is included.
    c->accepted = now();
    char ip[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    c->peer = std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port));
    // The object keeps its heap address when ownership moves into conns_, so the pointer given to
    // the thread stays valid.
    Conn* raw = c.get();
    std::lock_guard lk(mu_);
    try {
      std::function<void()> body = [this, raw] { serve(raw); };
      raw->th = limits_.start_thread ? limits_.start_thread(std::move(body)) : std::thread(std::move(body));
    } catch (...) {
      // No thread (out of memory, thread limit): this connection is
      // refused, the server stays up.
      refuse_now(cs);
      continue;
    }
    conns_.push_back(std::move(c));
  }
}

void HttpServer::serve(Conn* c) {
  sock_t s = S(c->fd);
  ServerRequest req;
  req.peer = c->peer;
  ReadOutcome rr = read_request(s, req, stopping_, limits_, limits_.now, c->accepted);
  const double stall = limits_.write_stall_s;
  if (rr.respond && rr.status != 0) {
    send_all(s, refusal(rr.status), stopping_, stall, limits_.now);
    linger_close(s, stopping_);
  } else if (rr.respond) {
    ServerResponse resp;
    try {
      resp = handler_(req);
    } catch (...) {
      resp = ServerResponse::text(500, "internal error\n");
    }
    switch (resp.action) {
      case ServerResponse::Action::answer:
        if (resp.streamer) {
          // Called even when the head could not go out (its writes then
          // fail), so that it can release what the handler set up.
          bool head_sent = send_all(s, head_of(resp, true), stopping_, stall, limits_.now);
          StreamWriter w = [this, s, stall, head_sent](std::string_view piece) {
            return head_sent && send_all(s, piece, stopping_, stall, limits_.now);
          };
          try {
            resp.streamer(w);
          } catch (...) {
          }
        } else {
          send_all(s, head_of(resp, false) + (req.method == "HEAD" ? std::string() : resp.body), stopping_, stall,
                   limits_.now);
        }
        break;
      case ServerResponse::Action::silent: {
        // Hold the line: read and drop whatever comes until the peer leaves.
        char tmp[4096];
        while (!stopping_) {
          int rev = poll_fd(s, POLLIN, TICK_MS);
          if (rev == 0) continue;
          if (::recv(s, tmp, sizeof tmp, 0) <= 0) break;
        }
        break;
      }
      case ServerResponse::Action::close:
        break;
    }
  }
  ::shutdown(s, SHUT_BOTH);
  close_sock(s);
  c->done = true;
}

// --- static files ------------------------------------------------------------

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_device_name(std::string_view seg) {
  // Windows opens these devices whatever folder or extension is given.
  std::string stem = utf8::ascii_lower(seg.substr(0, seg.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  static const char* names[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (const char* n : names)
    if (stem == n) return true;
  // "com1.log" is caught through its stem "com1", while "com10" has five characters and passes.
  if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' && stem[3] <= '9')
    return true;
  return false;
}

}  // namespace

// Decodes the path once, refuses doubtful characters and segments, and then checks where the
// resolved file really lies. Each refusal gives nullopt without a reason, which static_file()
// turns into the same 404 as a missing file.
std::optional<std::string> static_file_path(const std::string& root, std::string_view request_path) {
  namespace fs = std::filesystem;
  if (request_path.empty() || request_path[0] != '/') return std::nullopt;
  std::string decoded;
  for (size_t i = 0; i < request_path.size(); ++i) {
    char c = request_path[i];
    if (c == '%') {
      // Two digits must follow the percent sign, so a path ending in "%4" is refused.
      if (i + 2 >= request_path.size()) return std::nullopt;
      int hi = hex_value(request_path[i + 1]), lo = hex_value(request_path[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%41" gives 4 * 16 + 1 = 65, the letter A. The result is not decoded again: "%2541" stays
      // the literal text "%41".
      decoded.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      decoded.push_back(c);
    }
  }
  // Applied to the decoded text, so "%5c" is caught as well. On Windows a backslash separates
  // folders and a colon can name a drive or a stream.
  for (unsigned char c : decoded)
    if (c < 0x20 || c == 0x7f || c == '\\' || c == ':') return std::nullopt;
  if (utf8::sanitize(decoded) != decoded) return std::nullopt;
  // Only the root has an index page; "/docs/" leaves an empty last segment and is refused below.
  if (decoded == "/") decoded = "/index.html";
  std::vector<std::string_view> segs;
  std::string_view rest = std::string_view(decoded).substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    // Splitting happens after decoding, so a slash written as "%2f" also separates segments and
    // ".." is found however it was written.
    if (seg.empty() || seg == "." || seg == ".." || is_device_name(seg)) return std::nullopt;
    // Windows drops trailing dots and blanks: "..." or "x. " would not be what they say.
    if (seg.back() == '.' || seg.back() == ' ') return std::nullopt;
    segs.push_back(seg);
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  std::error_code ec;
  // The root is resolved too, so that both sides of the comparison below are free of links. A root
  // that does not exist gives nullopt.
  fs::path base = fs::canonical(files::u8path(root), ec);
  if (ec) return std::nullopt;
  fs::path p = base;
  for (auto seg : segs) p /= files::u8path(seg);
  if (!fs::is_regular_file(p, ec) || ec) return std::nullopt;
  // A link inside the folder must not lead out of it.
  fs::path real = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  // Compared component by component: with root /srv/web, the file /srv/web2/x differs at "web2",
  // although a plain string prefix would match. Reaching the end of `base` means that the whole
  // root was matched.
  auto [rit, bit] = std::mismatch(real.begin(), real.end(), base.begin(), base.end());
  if (bit != base.end()) return std::nullopt;
  return files::u8string(real);
}

const char* static_content_type(std::string_view file_name) {
  // The last dot decides, so "app.min.js" is JavaScript; an unknown or missing extension falls
  // through to plain bytes.
  size_t dot = file_name.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : utf8::ascii_lower(file_name.substr(dot + 1));
  if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (ext == "json") return "application/json; charset=utf-8";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

ServerResponse static_file(const std::string& root, std::string_view request_path) {
  auto path = static_file_path(root, request_path);
  if (!path) return ServerResponse::text(404, "not found\n");
  auto bytes = files::read(files::u8path(*path));
  if (!bytes) return ServerResponse::text(404, "not found\n");
  // The type comes from the resolved path, so a link is served with the type of the file it points
  // to.
  return ServerResponse::text(200, std::move(*bytes), static_content_type(*path));
}

}  // namespace ronavi::platform
