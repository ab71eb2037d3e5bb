#include "platform/linux/sysinfo_linux.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/utf8.h"
#include "platform/sysinfo_parse.h"

namespace ronavi::platform {
namespace linux_impl {
namespace {

namespace fs = std::filesystem;

// Reads to the end of the stream instead of asking for a size, because /proc files report a size
// of zero. An empty file gives an empty string; nullopt is kept for failure.
std::optional<std::string> slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return s.str();
}

std::string first_line(const std::string& p) {
  auto t = slurp(p);
  if (!t) return {};
  return utf8::trim(t->substr(0, t->find('\n')));
}

// A missing or empty file, or text after the number, gives the fallback. Base 0 accepts both
// notations: "0x1003" is 4099 and "12" is 12, while "12abc" falls back.
long number_in(const std::string& p, long fallback) {
  std::string t = first_line(p);
  if (t.empty()) return fallback;
  char* end = nullptr;
  long v = std::strtol(t.c_str(), &end, 0);  // "0x1003" for flags
  return *end ? fallback : v;
}

// ARPHRD_* of /sys/class/net/<if>/type to the IANA ifType numbering.
int iana_type(long arphrd, bool wireless) {
  if (wireless) return 71;
  switch (arphrd) {
    case 1:
      return 6;  // ethernetCsmacd
    case 772:
      return 24;  // softwareLoopback
    case 512:
      return 23;  // ppp
    case 768:     // ipip
    case 776:     // sit
    case 778:     // gre
    case 65534:
      return 131;  // tunnel (tun, wireguard)
    default:
      return 1;  // other
  }
}

// Finds the line that starts with the prefix and skips its 8 characters: "DEVTYPE=bridge" gives
// "bridge". Empty when the file or the line is absent.
std::string devtype_of(const std::string& dir) {
  auto t = slurp(dir + "/uevent");
  if (!t) return {};
  std::istringstream in(*t);
  for (std::string l; std::getline(in, l);)
    if (l.rfind("DEVTYPE=", 0) == 0) return l.substr(8);
  return {};
}

}  // namespace

bool LinuxSystemInfo::has_default_route() {
  auto t = slurp(path("/proc/net/route"));
  if (!t) throw SysInfoError("cannot read " + path("/proc/net/route"));
  for (const auto& r : sysparse::proc_net_route(*t))
    if (r.is_default()) return true;
  return false;
}

std::vector<Ipv4Route> LinuxSystemInfo::ipv4_routes() {
  auto t = slurp(path("/proc/net/route"));
  if (!t) throw SysInfoError("cannot read " + path("/proc/net/route"));
  std::vector<Ipv4Route> routes;
  for (const auto& r : sysparse::proc_net_route(*t)) {
    if (!r.up()) continue;
    long idx = number_in(path("/sys/class/net/" + r.iface + "/ifindex"), 0);
    if (idx <= 0) idx = static_cast<long>(::if_nametoindex(r.iface.c_str()));
    routes.push_back({r.destination, r.mask, idx});
  }
  return routes;
}

std::optional<timeutil::LocalTime> LinuxSystemInfo::boot_time() {
  auto t = slurp(path("/proc/stat"));
  if (!t) throw SysInfoError("cannot read " + path("/proc/stat"));
  auto bt = sysparse::proc_stat_btime(*t);
  if (!bt) return std::nullopt;
  return timeutil::local(static_cast<double>(*bt));
}

// No security center keeps a list of antivirus products here.
std::vector<std::string> LinuxSystemInfo::antivirus_products() { return {}; }

std::vector<NetInterface> LinuxSystemInfo::net_interfaces() {
  // IPv4 addresses by interface, in the kernel's order.
  std::map<std::string, std::string> ipv4;
  std::vector<std::string> names_ifa;
  struct ifaddrs* ifa = nullptr;
  if (::getifaddrs(&ifa) == 0) {
    for (auto* p = ifa; p; p = p->ifa_next) {
      if (!p->ifa_name) continue;
      if (std::find(names_ifa.begin(), names_ifa.end(), p->ifa_name) == names_ifa.end())
        names_ifa.emplace_back(p->ifa_name);
      if (p->ifa_addr && p->ifa_addr->sa_family == AF_INET && !ipv4.count(p->ifa_name)) {
        char buf[INET_ADDRSTRLEN] = {};
        auto* sin = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
        if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) ipv4[p->ifa_name] = buf;
      }
    }
    ::freeifaddrs(ifa);
  } else {
    ifa = nullptr;
  }

  std::vector<std::pair<long, std::string>> names;
  std::error_code ec;
  const std::string sys = path("/sys/class/net");
  for (fs::directory_iterator it(sys, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    names.emplace_back(number_in(sys + "/" + n + "/ifindex", 0), n);
  }
  if (names.empty()) {
    // No sysfs here: what getifaddrs saw is the list.
    if (names_ifa.empty()) throw SysInfoError("cannot list the network interfaces");
    for (const auto& n : names_ifa) names.emplace_back(static_cast<long>(::if_nametoindex(n.c_str())), n);
  }
  std::sort(names.begin(), names.end());

  // Linux keeps DNS servers per system, not per interface: systemd-resolved's
  // upstream list when it runs (resolv.conf then names only its stub), else
  // resolv.conf. They go to every interface that carries traffic.
  std::vector<std::string> dns;
  if (auto t = slurp(path("/run/systemd/resolve/resolv.conf"))) dns = sysparse::resolv_nameservers(*t);
  if (dns.empty())
    if (auto t = slurp(path("/etc/resolv.conf"))) dns = sysparse::resolv_nameservers(*t);

  std::vector<NetInterface> out;
  for (const auto& [index, name] : names) {
    const std::string dir = sys + "/" + name;
    NetInterface n;
    n.name = name;
    const bool wireless = fs::exists(dir + "/wireless", ec) || fs::exists(dir + "/phy80211", ec);
    n.type_id = iana_type(number_in(dir + "/type", -1), wireless);
    n.is_wireless = n.type_id == 71;
    std::string driver;
    if (fs::is_symlink(dir + "/device/driver", ec))
      driver = fs::read_symlink(dir + "/device/driver", ec).filename().string();
    std::string devtype = devtype_of(dir);
    n.description = !driver.empty() ? driver : !devtype.empty() ? devtype : n.type_id == 24 ? "loopback" : "virtual";
    std::string oper = first_line(dir + "/operstate");
    long flags = number_in(dir + "/flags", 0);
    // Loopback and tunnels report "unknown": up when administratively up
    // with a carrier.
    n.is_up = oper == "up" || (oper == "unknown" && (flags & IFF_UP) && number_in(dir + "/carrier", 0) == 1);
    if (auto it = ipv4.find(name); it != ipv4.end()) n.ipv4 = it->second;
    if (index > 0 && fs::exists(path("/proc/sys/net/ipv4/conf/" + name), ec)) n.index = index;
    if (n.is_up && n.ipv4 && n.type_id != 24) n.dns = dns;
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace linux_impl

SystemInfo& system_info() {
  // Made on the first call with an empty root, so it reads the real system paths.
  static linux_impl::LinuxSystemInfo info;
  return info;
}

}  // namespace ronavi::platform
