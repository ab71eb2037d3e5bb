#pragma once
// Readers of the WiFi tools' text output, pure so every build tests them.
// netsh prints its labels in English or Simplified Chinese; nmcli is run in
// terse mode (-t), where ':' separates fields and "\:" / "\\" escape.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wlan.h"

namespace ronavi::platform::wlanparse {

// The decimal digits of `s` joined into a number; nullopt when none.
std::optional<int> digits_value(std::string_view s);

// Lines split at LF, a CR before it dropped.
std::vector<std::string> lines(std::string_view text);

// `netsh wlan show interfaces`: the SSID is the first line starting with
// "SSID" that has a ":" and no "BSSID" (empty text: none); interfaces from
// their Name/名称 and State/状态 lines.
struct NetshInterfaces {
  std::optional<std::string> ssid;
  std::vector<WlanInterface> interfaces;
};
NetshInterfaces netsh_interfaces(std::string_view text);

// `netsh wlan show profiles`: the non-empty text after the first ":" of
// every line (heading lines end in a colon).
std::set<std::string> netsh_profiles(std::string_view text);

// `netsh wlan show networks mode=bssid`: one entry per named network, in
// order of first appearance, with the best signal of all its blocks and
// access points (0 when none could be read). Hidden networks are left out.
std::vector<WlanSeen> netsh_networks(std::string_view text);

// One terse nmcli line split into fields, escapes removed.
std::vector<std::string> nmcli_fields(std::string_view line);

// `nmcli -t -f DEVICE,TYPE,STATE,CONNECTION device status`: the wifi rows.
std::vector<WlanInterface> nmcli_wifi_devices(std::string_view text);
// `nmcli -t -f ACTIVE,SSID device wifi list`: SSID of the first active row.
std::optional<std::string> nmcli_active_ssid(std::string_view text);
// `nmcli -t -f NAME,TYPE connection show`: names of the wifi connections.
std::set<std::string> nmcli_wifi_connections(std::string_view text);
// `nmcli -t -f SSID,SIGNAL device wifi list`: one entry per line.
std::vector<WlanSeen> nmcli_networks(std::string_view text);

}  // namespace ronavi::platform::wlanparse
