#pragma once
// The machine's state in plain data: WMI rows, the boot time and the
// network interfaces, over the SystemInfo port. Nothing here logs; callers
// decide what a failure means.

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/sysinfo.h"

namespace ronavi::sysinfo {

using platform::SysInfoError;

constexpr const char* SCOPE_CIMV2 = "root\\cimv2";
constexpr const char* SCOPE_SECURITY_CENTER = "root\\SecurityCenter2";
constexpr const char* WQL_BOOT = "SELECT LastBootUpTime FROM Win32_OperatingSystem";
constexpr const char* WQL_DEFAULT_ROUTE = "SELECT Destination FROM Win32_IP4RouteTable WHERE Destination='0.0.0.0'";
constexpr const char* WQL_ROUTES = "SELECT Destination, Mask, InterfaceIndex FROM Win32_IP4RouteTable";
constexpr const char* WQL_ANTIVIRUS = "SELECT displayName FROM AntiVirusProduct";

// One WQL query; rows in delivery order. Throws SysInfoError on any
// failure; no rows is an empty list.
std::vector<Json> wmi_rows(const std::string& wql, const std::string& scope = SCOPE_CIMV2,
                           platform::SystemInfo* info = nullptr);

// A row's value as text (numbers and booleans in their text form) and as an
// integer (numbers, or text holding one); nullopt when absent, null or not
// readable that way.
std::optional<std::string> wmi_text(const Json& row, const std::string& key);
std::optional<long long> wmi_int(const Json& row, const std::string& key);

// The leading "YYYYMMDDHHMMSS" of a CIM date-time as "YYYY-MM-DD HH:MM:SS";
// the fraction and UTC offset after it are ignored. nullopt when those 14
// characters are not a valid date and time.
std::optional<std::string> parse_cim_datetime(const std::string& text);

// Local time of the current boot, or nullopt. A failing query throws.
std::optional<std::string> boot_at(platform::SystemInfo* info = nullptr);

// Interface rows {name, description, type_id, is_wireless, is_up, ipv4,
// dns, index}, none filtered out. Throws SysInfoError when the list cannot
// be had.
Json net_interfaces(platform::SystemInfo* info = nullptr);
Json to_json(const platform::NetInterface& nic);

}  // namespace ronavi::sysinfo
