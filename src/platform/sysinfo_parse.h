#pragma once
// Pure readers behind the SystemInfo backends: the Linux /proc files, and
// the small part of WQL that the program sends ("SELECT a, b FROM Class
// [WHERE Prop='value']"), so the Linux backend can answer those queries
// from its own tables.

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

// CIM date-time text "YYYYMMDDHHMMSS.ffffff+UUU" (UUU: minutes east of UTC).
std::string cim_datetime(int year, int month, int day, int hour, int minute, int second, long utc_offset_min);

struct Wql {
  std::vector<std::string> props;  // as written; "*" for all
  std::string cls;
  std::optional<std::string> where_prop;
  std::string where_value;
};
// nullopt for anything outside that small form.
std::optional<Wql> parse_wql(std::string_view wql);
// Rows of `all` (the full objects of q.cls) that pass the WHERE test, with
// only the selected properties, named as in the objects. Property names
// compare without case, as WMI does.
std::vector<WmiRow> apply_wql(const Wql& q, const std::vector<WmiRow>& all);

}  // namespace ronavi::platform::sysparse
