#pragma once
// The machine's state in plain data: the boot time and the network
// interfaces, over the SystemInfo port. Nothing here logs; callers
// decide what a failure means.

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/sysinfo.h"

namespace ronavi::sysinfo {

using platform::SysInfoError;

// Local time of the current boot as "YYYY-MM-DD HH:MM:SS", or nullopt.
// A failing query throws.
std::optional<std::string> boot_at(platform::SystemInfo& info);
// Interface rows {name, description, type_id, is_wireless, is_up, ipv4,
// dns, index}, none filtered out. Throws SysInfoError when the list cannot
// be had.
Json net_interfaces(platform::SystemInfo& info);
Json to_json(const platform::NetInterface& nic);

}  // namespace ronavi::sysinfo
