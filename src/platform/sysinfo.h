#pragma once
// System information port: /proc and getifaddrs on Linux, WMI and
// GetAdaptersAddresses on Windows. Any thread may call; nothing is cached.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ronavi::platform {

// A failed query (namespace missing, access denied, invalid query, facility
// unavailable). An empty result is not a failure.
class SysInfoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One management object: property name -> value (string, number, boolean
// or null), in the order the facility delivers them.
using WmiRow = nlohmann::ordered_json;

// One network interface as the platform reports it.
struct NetInterface {
  std::string name;
  std::string description;
  int type_id = 1;                // IANA ifType
  bool is_wireless = false;       // type_id == 71
  bool is_up = false;             // operational status is up
  std::optional<std::string> ipv4;  // first IPv4 unicast address, dotted
  std::vector<std::string> dns;     // DNS servers, as configured
  std::optional<long long> index;   // IPv4 interface index (the route table's InterfaceIndex)
};

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  // True when the IPv4 route table has a default route (0.0.0.0/0).
  // Unknown (query failed) counts as true, so a broken query never blocks.
  virtual bool has_default_route() = 0;
  // Runs one WQL query in `scope` (e.g. "root\\cimv2"). Throws SysInfoError.
  // On Linux the queries the program issues are answered from /proc (route
  // table, boot time); anything else is an error there.
  virtual std::vector<WmiRow> wmi_rows(const std::string& wql, const std::string& scope) = 0;
  // Every interface, none filtered out, in the platform's order. Throws
  // SysInfoError when the enumeration as a whole fails.
  virtual std::vector<NetInterface> net_interfaces() = 0;
};

SystemInfo& system_info();

}  // namespace ronavi::platform
