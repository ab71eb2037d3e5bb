#include "platform/http_server.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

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

#include "core/util/utf8.h"

namespace ronavi::platform {
namespace {

#ifdef _WIN32
using sock_t = SOCKET;
const sock_t BAD_SOCK = INVALID_SOCKET;
void close_sock(sock_t s) { closesocket(s); }
int poll_fd(sock_t s, short events, int ms) {
  WSAPOLLFD p{};
  p.fd = s;
  p.events = events;
  return WSAPoll(&p, 1, ms) > 0 ? p.revents : (0);
}
constexpr int SEND_FLAGS = 0;
const int SHUT_BOTH = SD_BOTH;
void net_init() {
  static const bool ok = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)ok;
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
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
const int SHUT_BOTH = SHUT_RDWR;
void net_init() {}
#endif

constexpr size_t MAX_HEAD = 64 * 1024;
constexpr size_t MAX_REQUEST_BODY = 16u << 20;
constexpr double REQUEST_IDLE_S = 30;  // a peer that sends nothing this long is dropped
constexpr int TICK_MS = 50;

sock_t S(std::intptr_t v) { return static_cast<sock_t>(v); }

std::string trim_ws(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

double mono() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// True while the peer has not closed its side (a waiting stream uses this).
bool peer_alive(sock_t s) {
  int rev = poll_fd(s, POLLIN, 0);
  if (rev & (POLLERR | POLLHUP | POLLNVAL)) return false;
  if (!(rev & POLLIN)) return true;
  char c;
  return ::recv(s, &c, 1, MSG_PEEK) > 0;
}

bool send_all(sock_t s, std::string_view data, const std::atomic<bool>& stopping) {
  if (data.empty()) return !stopping && peer_alive(s);
  while (!data.empty()) {
    if (stopping) return false;
    int rev = poll_fd(s, POLLOUT, TICK_MS);
    if (rev == 0) continue;
    if (rev & (POLLERR | POLLHUP | POLLNVAL)) return false;
    int chunk = static_cast<int>(std::min<size_t>(data.size(), 1 << 20));
    auto n = ::send(s, data.data(), chunk, SEND_FLAGS);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

enum class ReadResult { ok, closed, bad, too_large, stopped };

// Reads one request (head and Content-Length body).
ReadResult read_request(sock_t s, ServerRequest& req, const std::atomic<bool>& stopping) {
  std::string buf;
  char tmp[16384];
  double last = mono();
  size_t head_end = std::string::npos;
  size_t need = 0;
  for (;;) {
    if (head_end != std::string::npos && buf.size() >= head_end + 4 + need) break;
    if (stopping) return ReadResult::stopped;
    int rev = poll_fd(s, POLLIN, TICK_MS);
    if (rev == 0) {
      if (mono() - last > REQUEST_IDLE_S) return ReadResult::closed;
      continue;
    }
    auto n = ::recv(s, tmp, sizeof tmp, 0);
    if (n <= 0) return ReadResult::closed;
    last = mono();
    buf.append(tmp, static_cast<size_t>(n));
    if (head_end == std::string::npos) {
      head_end = buf.find("\r\n\r\n");
      if (head_end == std::string::npos) {
        if (buf.size() > MAX_HEAD) return ReadResult::bad;
        continue;
      }
      // Parse the head now to learn the body length.
      std::string_view head(buf.data(), head_end);
      size_t eol = head.find("\r\n");
      std::string_view first = head.substr(0, eol);
      size_t sp1 = first.find(' ');
      size_t sp2 = first.rfind(' ');
      if (sp1 == std::string_view::npos || sp2 == sp1) return ReadResult::bad;
      req.method = std::string(first.substr(0, sp1));
      req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
      if (!first.substr(sp2 + 1).starts_with("HTTP/1.")) return ReadResult::bad;
      size_t q = req.target.find('?');
      req.path = req.target.substr(0, q);
      req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
      size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string_view::npos) e = head.size();
        std::string_view line = head.substr(pos, e - pos);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return ReadResult::bad;
        req.headers.emplace_back(trim_ws(line.substr(0, colon)), trim_ws(line.substr(colon + 1)));
        pos = e + 2;
      }
      if (auto te = req.header("Transfer-Encoding"); te && !utf8::ascii_iequals(*te, "identity")) return ReadResult::bad;
      if (auto cl = req.header("Content-Length")) {
        char* endp = nullptr;
        unsigned long long v = std::strtoull(cl->c_str(), &endp, 10);
        if (cl->empty() || *endp) return ReadResult::bad;
        if (v > MAX_REQUEST_BODY) return ReadResult::too_large;
        need = static_cast<size_t>(v);
      }
      // A client that waits for leave to send its body gets it.
      if (auto ex = req.header("Expect"); ex && utf8::ascii_iequals(*ex, "100-continue") && need > 0 &&
                                          buf.size() < head_end + 4 + need)
        if (!send_all(s, "HTTP/1.1 100 Continue\r\n\r\n", stopping)) return ReadResult::closed;
    }
  }
  req.body = buf.substr(head_end + 4, need);
  return ReadResult::ok;
}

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

}  // namespace

std::optional<std::string> ServerRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (utf8::ascii_iequals(k, name)) return v;
  return std::nullopt;
}

ServerResponse ServerResponse::text(int status, std::string body, std::string content_type) {
  ServerResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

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
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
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
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday,
                months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

struct HttpServer::Conn {
  std::intptr_t fd = -1;
  std::string peer;
  std::thread th;
  std::atomic<bool> done{false};
};

HttpServer::HttpServer(ServerHandler handler) : handler_(std::move(handler)) {}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::start(int port) {
  net_init();
  sock_t s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == BAD_SOCK) {
    error_ = "socket() failed";
    return false;
  }
#ifndef _WIN32
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<unsigned short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 64) != 0) {
    error_ = "cannot bind 127.0.0.1:" + std::to_string(port);
    close_sock(s);
    return false;
  }
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listen_fd_ = static_cast<std::intptr_t>(s);
  stopping_ = false;
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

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
    reap(false);
    if (!(poll_fd(ls, POLLIN, TICK_MS) & POLLIN)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    sock_t cs = ::accept(ls, reinterpret_cast<sockaddr*>(&peer), &len);
    if (cs == BAD_SOCK) continue;
    int one = 1;
    ::setsockopt(cs, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    auto c = std::make_unique<Conn>();
    c->fd = static_cast<std::intptr_t>(cs);
    char ip[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    c->peer = std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port));
    Conn* raw = c.get();
    std::lock_guard lk(mu_);
    conns_.push_back(std::move(c));
    raw->th = std::thread([this, raw] { serve(raw); });
  }
}

void HttpServer::serve(Conn* c) {
  sock_t s = S(c->fd);
  ServerRequest req;
  req.peer = c->peer;
  ReadResult rr = read_request(s, req, stopping_);
  ServerResponse resp;
  bool respond = true;
  switch (rr) {
    case ReadResult::ok:
      try {
        resp = handler_(req);
      } catch (...) {
        resp = ServerResponse::text(500, "internal error\n");
      }
      break;
    case ReadResult::bad: resp = ServerResponse::text(400, "bad request\n"); break;
    case ReadResult::too_large: resp = ServerResponse::text(413, "request too large\n"); break;
    default: respond = false; break;
  }
  if (respond) {
    switch (resp.action) {
      case ServerResponse::Action::answer:
        if (resp.streamer) {
          if (send_all(s, head_of(resp, true), stopping_)) {
            StreamWriter w = [this, s](std::string_view piece) { return send_all(s, piece, stopping_); };
            resp.streamer(w);
          }
        } else {
          send_all(s, head_of(resp, false) + (req.method == "HEAD" ? std::string() : resp.body), stopping_);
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
      case ServerResponse::Action::close: break;
    }
  }
  ::shutdown(s, SHUT_BOTH);
  close_sock(s);
  c->done = true;
}

}  // namespace ronavi::platform
