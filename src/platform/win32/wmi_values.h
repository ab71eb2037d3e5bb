#pragma once
// The WMI queries behind the typed system-information answers on Windows,
// and the readers of their rows. Plain code: the native build compiles it
// for the tests.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sysinfo.h"

namespace ronavi::platform::win32 {

// One management object: property name -> value (string, number, boolean
// or null), in the order the facility delivers them.
using WmiRow = nlohmann::ordered_json;

constexpr const char* SCOPE_CIMV2 = "root\\cimv2";
constexpr const char* SCOPE_SECURITY_CENTER = "root\\SecurityCenter2";
constexpr const char* WQL_BOOT = "SELECT LastBootUpTime FROM Win32_OperatingSystem";
constexpr const char* WQL_DEFAULT_ROUTE = "SELECT Destination FROM Win32_IP4RouteTable WHERE Destination='0.0.0.0'";
constexpr const char* WQL_ROUTES = "SELECT Destination, Mask, InterfaceIndex FROM Win32_IP4RouteTable";
constexpr const char* WQL_ANTIVIRUS = "SELECT displayName FROM AntiVirusProduct";

// A row's value as text (numbers and booleans in their text form) and as an
// integer (numbers, or text holding one); nullopt when absent, null or not
// readable that way.
std::optional<std::string> wmi_text(const WmiRow& row, const std::string& key);
std::optional<long long> wmi_int(const WmiRow& row, const std::string& key);

// The leading "YYYYMMDDHHMMSS" of a CIM date-time (local time); the
// fraction and UTC offset after it are ignored. nullopt when those 14
// characters are not a valid date and time.
std::optional<timeutil::LocalTime> parse_cim_datetime(const std::string& text);

// The answers of WQL_BOOT, WQL_ROUTES and WQL_ANTIVIRUS; rows lacking a
// readable field are skipped.
std::optional<timeutil::LocalTime> boot_time_of(const std::vector<WmiRow>& rows);
std::vector<Ipv4Route> routes_of(const std::vector<WmiRow>& rows);
std::vector<std::string> display_names_of(const std::vector<WmiRow>& rows);

}  // namespace ronavi::platform::win32
