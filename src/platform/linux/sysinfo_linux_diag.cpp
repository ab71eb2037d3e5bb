// Diagnostic read-outs of the Linux SystemInfo backend, each the nearest
// Linux facility to what the Windows backend reads.

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "platform/linux/sysinfo_linux.h"
#include "platform/process.h"

namespace ronavi::platform::linux_impl {
namespace {

// The GNOME proxy settings through `gsettings` (a program of its own: GLib
// stays out of this process). No gsettings or no such schema: nullopt.
std::optional<bool> gnome_proxy_on() {
  ProcessResult r = system_process_runner().run({"gsettings", "list-recursively", "org.gnome.system.proxy"}, 5);
  if (!r.ok()) return std::nullopt;
  // Lines "<schema> <key> <value>", values in GVariant text ('manual', '').
  bool manual = false, host = false;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t a = line.find(' '), b = a == std::string::npos ? a : line.find(' ', a + 1);
    if (b == std::string::npos) continue;
    std::string schema = line.substr(0, a), key = line.substr(a + 1, b - a - 1), value = line.substr(b + 1);
    if (schema == "org.gnome.system.proxy" && key == "mode") manual = value == "'manual'";
    bool child = schema == "org.gnome.system.proxy.http" || schema == "org.gnome.system.proxy.https" ||
                 schema == "org.gnome.system.proxy.socks";
    if (child && key == "host" && value != "''" && value != "\"\"") host = true;
  }
  // "manual" with a host is the counterpart of ProxyEnable + ProxyServer.
  return manual && host;
}

}  // namespace

// uname: the kernel release stands for the Windows version text.
OsVersion LinuxSystemInfo::os_version() {
  struct utsname u {};
  if (::uname(&u) != 0) throw SysInfoError("failed");
  OsVersion v;
  v.family = "Linux";
  v.version_text = u.release;
  v.arch = u.machine;
  return v;
}

// The desktop's proxy settings (GNOME) where the schema is installed;
// without it there is no system proxy to speak of.
bool LinuxSystemInfo::system_proxy_enabled() { return gnome_proxy_on().value_or(false); }

// There is no WebView2 runtime on Linux; the page runs in WebKitGTK.
std::optional<std::string> LinuxSystemInfo::webview2_version() { return std::nullopt; }

// statx birth time; a file system that keeps none gives the last change of
// the folder, the nearest thing it has.
std::optional<double> LinuxSystemInfo::created_at(const std::string& p) {
  struct statx sx {};
  if (::statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw SysInfoError("stat_failed");
  }
  if (sx.stx_mask & STATX_BTIME) return static_cast<double>(sx.stx_btime.tv_sec);
  return static_cast<double>(sx.stx_mtime.tv_sec);
}

std::string LinuxSystemInfo::resolve_first(const std::string& host, int port) {
  struct addrinfo hints {};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  struct addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0 || !res) throw SysInfoError(rc == EAI_NONAME || rc == EAI_NODATA ? "not_found" : "failed");
  char buf[NI_MAXHOST] = {};
  int nr = ::getnameinfo(res->ai_addr, res->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST);
  ::freeaddrinfo(res);
  if (nr != 0) throw SysInfoError("failed");
  return buf;
}

void LinuxSystemInfo::tcp_connect(const std::string& host, int port, double timeout_s) {
  struct addrinfo hints {};
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) throw SysInfoError("dns");
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ::freeaddrinfo(res);
    throw SysInfoError("failed");
  }
  int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  int err = rc == 0 ? 0 : errno;
  if (rc != 0 && err == EINPROGRESS) {
    struct pollfd pfd {
      fd, POLLOUT, 0
    };
    int pr;
    do pr = ::poll(&pfd, 1, static_cast<int>(timeout_s * 1000));
    while (pr < 0 && errno == EINTR);
    if (pr == 0)
      err = ETIMEDOUT;
    else {
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
  }
  ::close(fd);
  if (err == 0) return;
  if (err == ETIMEDOUT) throw SysInfoError("timeout");
  if (err == ECONNREFUSED) throw SysInfoError("refused");
  if (err == ENETUNREACH || err == EHOSTUNREACH) throw SysInfoError("unreachable");
  throw SysInfoError("failed");
}

}  // namespace ronavi::platform::linux_impl
