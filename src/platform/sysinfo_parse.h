#pragma once
// Pure readers behind the Linux SystemInfo backend: the /proc files and
// resolv.conf.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sysinfo.h"

namespace ronavi::platform::sysparse {

// One row of /proc/net/route, addresses in dotted form.
struct ProcRoute {
  std::string iface;
  std::string destination;
  std::string gateway;
  std::string mask;
  unsigned flags = 0;
  long metric = 0;
  bool up() const { return flags & 0x1; }
  bool is_default() const { return up() && destination == "0.0.0.0" && mask == "0.0.0.0"; }
};
// Rows that do not parse are skipped; the heading line too.
std::vector<ProcRoute> proc_net_route(std::string_view text);
// The little-endian hex form of /proc/net/route as dotted text; nullopt
// when it is not 8 hex digits.
std::optional<std::string> hex_ipv4(std::string_view hex);

// "btime <unix seconds>" of /proc/stat.
std::optional<long long> proc_stat_btime(std::string_view text);

// The "nameserver" addresses of a resolv.conf, in order.
std::vector<std::string> resolv_nameservers(std::string_view text);

}  // namespace ronavi::platform::sysparse
