#pragma once
// The SystemInfo port on Linux: /proc/net/route, /proc/stat, /sys/class/net,
// getifaddrs and resolv.conf.

#include <string>

#include "platform/sysinfo.h"

namespace ronavi::platform::linux_impl {

class LinuxSystemInfo final : public SystemInfo {
 public:
  // `root` prefixes every /proc, /sys and /etc path (tests use a fixture
  // tree); addresses always come from the running system.
  explicit LinuxSystemInfo(std::string root = "") : root_(std::move(root)) {}
  bool has_default_route() override;
  std::vector<Ipv4Route> ipv4_routes() override;
  std::optional<timeutil::LocalTime> boot_time() override;
  std::vector<std::string> antivirus_products() override;
  std::vector<NetInterface> net_interfaces() override;
  OsVersion os_version() override;
  bool system_proxy_enabled() override;
  std::optional<std::string> webview2_version() override;
  std::optional<double> created_at(const std::string& path) override;
  std::string resolve_first(const std::string& host, int port) override;
  void tcp_connect(const std::string& host, int port, double timeout_s) override;

 private:
  std::string path(const std::string& p) const { return root_ + p; }
  std::string root_;
};

}  // namespace ronavi::platform::linux_impl
