#pragma once
// The SystemInfo port on Linux: /proc/net/route, /proc/stat, /sys/class/net,
// getifaddrs and resolv.conf. The program's WMI queries are answered from
// these tables; other namespaces and classes do not exist here.

#include <string>

#include "platform/sysinfo.h"

namespace ronavi::platform::linux_impl {

class LinuxSystemInfo final : public SystemInfo {
 public:
  // `root` prefixes every /proc, /sys and /etc path (tests use a fixture
  // tree); addresses always come from the running system.
  explicit LinuxSystemInfo(std::string root = "") : root_(std::move(root)) {}
  bool has_default_route() override;
  std::vector<WmiRow> wmi_rows(const std::string& wql, const std::string& scope) override;
  std::vector<NetInterface> net_interfaces() override;
  OsVersion os_version() override;
  bool system_proxy_enabled() override;
  std::optional<std::string> webview2_version() override;
  std::optional<double> created_at(const std::string& path) override;
  std::string resolve_first(const std::string& host, int port) override;
  void tcp_connect(const std::string& host, int port, double timeout_s) override;

 private:
  std::string path(const std::string& p) const { return root_ + p; }
  std::vector<WmiRow> route_rows();
  std::vector<WmiRow> os_rows();
  std::string root_;
};

}  // namespace ronavi::platform::linux_impl
