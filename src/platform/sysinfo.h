#pragma once
// System information port: /proc and getifaddrs on Linux, WMI and
// GetAdaptersAddresses on Windows.

namespace ronavi::platform {

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  // True when the IPv4 route table has a default route (0.0.0.0/0).
  // Unknown (query failed) counts as true, so a broken query never blocks.
  virtual bool has_default_route() = 0;
};

SystemInfo& system_info();

}  // namespace ronavi::platform
