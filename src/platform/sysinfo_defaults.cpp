// Default answers of the diagnostic read-outs: "not on this system".
#include "platform/sysinfo.h"

namespace ronavi::platform {

OsVersion SystemInfo::os_version() { throw SysInfoError("unsupported"); }
std::vector<std::string> SystemInfo::antivirus_products() { throw SysInfoError("unsupported"); }
bool SystemInfo::system_proxy_enabled() { throw SysInfoError("unsupported"); }
std::optional<std::string> SystemInfo::webview2_version() { throw SysInfoError("unsupported"); }
std::optional<double> SystemInfo::created_at(const std::string&) { throw SysInfoError("unsupported"); }
std::string SystemInfo::resolve_first(const std::string&, int) { throw SysInfoError("unsupported"); }
void SystemInfo::tcp_connect(const std::string&, int, double) { throw SysInfoError("unsupported"); }

}  // namespace ronavi::platform
