#pragma once
// System information port, in typed queries: /proc and getifaddrs on
// Linux, WMI and GetAdaptersAddresses on Windows. Any thread may call;
// nothing is cached.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/timeutil.h"

namespace ronavi::platform {

// A failed query (namespace missing, access denied, invalid query, facility
// unavailable). An empty result is not a failure.
class SysInfoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One row of the IPv4 route table (up routes only).
struct Ipv4Route {
  std::string destination;  // dotted
  std::string mask;         // dotted
  long long interface_index = 0;
};

// One network interface as the platform reports it.
struct NetInterface {
  std::string name;
  std::string description;
  int type_id = 1;                  // IANA ifType
  bool is_wireless = false;         // type_id == 71
  bool is_up = false;               // operational status is up
  std::optional<std::string> ipv4;  // first IPv4 unicast address, dotted
  std::vector<std::string> dns;     // DNS servers, as configured
  std::optional<long long> index;   // IPv4 interface index (the route table's InterfaceIndex)
};

struct OsVersion {
  std::string family;
  long long build = 0;
  std::string version_text;
  std::string arch;
};

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  // True when the IPv4 route table has a default route (0.0.0.0/0).
  // Throws SysInfoError when the table cannot be read.
  virtual bool has_default_route() = 0;
  // The IPv4 route table, in the system's order. Throws SysInfoError.
  virtual std::vector<Ipv4Route> ipv4_routes() = 0;
  // Local time of the current boot; nullopt when the system does not say.
  // Throws SysInfoError when it cannot be asked.
  virtual std::optional<timeutil::LocalTime> boot_time() = 0;
  // Every interface, none filtered out, in the platform's order. Throws
  // SysInfoError when the enumeration as a whole fails.
  virtual std::vector<NetInterface> net_interfaces() = 0;

  // --- Diagnostic read-outs. Defaults throw SysInfoError("unsupported"),
  // so a double only overrides what its test needs. Never logs.

  // The operating system: family ("Windows", "Linux"), build number (0 when
  // the system names none), its version text ("10.0.22631" / kernel
  // release) and the processor architecture as the system spells it.
  virtual OsVersion os_version();
  // The user's system-wide proxy is switched on with a server (not the
  // environment variables: those are the core's to read).
  virtual bool system_proxy_enabled();
  // Display names of the antivirus products the system has registered
  // (none is not a failure).
  virtual std::vector<std::string> antivirus_products();
  // Version of the installed web-view runtime; nullopt when none is.
  virtual std::optional<std::string> webview2_version();
  // Local creation time (Unix seconds) of a file or folder; nullopt when it
  // does not exist. Throws when it exists but cannot be asked.
  virtual std::optional<double> created_at(const std::string& path);
  // First address a TCP lookup of `host` gives; throws SysInfoError whose
  // what() is a short kind ("not_found", "failed") when none.
  virtual std::string resolve_first(const std::string& host, int port);
  // Opens and closes at once a TCP connection; throws SysInfoError with a
  // short kind ("timeout", "refused", "unreachable", "failed") when it
  // cannot be opened within `timeout_s`.
  virtual void tcp_connect(const std::string& host, int port, double timeout_s);
};

SystemInfo& system_info();

}  // namespace ronavi::platform
