/*
 * Speaks plain TCP to the loopback address over either socket API, so that tests control the exact
 * bytes sent. Platform differences are confined to a few small helpers, and the rest works on one
 * handle, where -1 means not connected. Both readers append to one buffer that is not cleared
 * between calls, so a later read also returns what earlier ones took in.
 */
#include "support/raw_socket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace ronavi::test {
namespace {

#ifdef _WIN32
using sock_t = SOCKET;
void close_sock(sock_t s) { closesocket(s); }
int wait_in(sock_t s, int ms) {
  WSAPOLLFD p{};
  p.fd = s;
  p.events = POLLIN;
  return WSAPoll(&p, 1, ms);
}
// The function-local static makes Winsock start once per process, even when several threads open
// sockets.
void net_init() {
  static const bool ok = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)ok;
}
#else
using sock_t = int;
void close_sock(sock_t s) { ::close(s); }
int wait_in(sock_t s, int ms) {
  pollfd p{};
  p.fd = s;
  p.events = POLLIN;
  return ::poll(&p, 1, ms);
}
void net_init() {}
#endif

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<unsigned short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

RawSocket::RawSocket(int port) {
  net_init();
  sock_t s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a = loopback(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close_sock(s);
    return;
  }
  fd_ = static_cast<long long>(s);
}

RawSocket::~RawSocket() { close(); }

// Resetting the handle makes a second close harmless, such as an explicit one followed by the
// destructor.
void RawSocket::close() {
  if (fd_ != -1) close_sock(static_cast<sock_t>(fd_));
  fd_ = -1;
}

bool RawSocket::send(std::string_view bytes) {
  if (fd_ == -1) return false;
  while (!bytes.empty()) {
    // The system may take only part of the bytes, so the loop drops what was sent and goes on with
    // the rest.
    auto n = ::send(static_cast<sock_t>(fd_), bytes.data(), static_cast<int>(bytes.size()), 0);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawSocket::read_until(std::string_view needle, double timeout_s) {
  if (fd_ == -1) return false;
  char buf[8192];
  size_t from = 0;
  while (got_.find(needle, from) == std::string::npos) {
    // Resumes the search a needle's length before the end, so a match split over two reads is
    // found: with 10 bytes held and a 4-byte needle, it restarts at 6.
    from = got_.size() > needle.size() ? got_.size() - needle.size() : 0;
    // The timeout covers one wait for data, not the whole call; a peer that keeps trickling bytes
    // can prolong it.
    if (wait_in(static_cast<sock_t>(fd_), static_cast<int>(timeout_s * 1000)) <= 0) return false;
    auto n = ::recv(static_cast<sock_t>(fd_), buf, sizeof buf, 0);
    if (n <= 0) return false;
    got_.append(buf, static_cast<size_t>(n));
  }
  return true;
}

std::string RawSocket::read_all(double timeout_s) {
  if (fd_ != -1) {
    char buf[8192];
    for (;;) {
      if (wait_in(static_cast<sock_t>(fd_), static_cast<int>(timeout_s * 1000)) <= 0) break;
      auto n = ::recv(static_cast<sock_t>(fd_), buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
    }
  }
  return got_;
}

bool can_bind_shared(int port) {
  net_init();
  sock_t s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
#ifdef SO_REUSEPORT
  ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, reinterpret_cast<const char*>(&one), sizeof one);
#endif
  sockaddr_in a = loopback(port);
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close_sock(s);
  return ok;
}

}  // namespace ronavi::test
