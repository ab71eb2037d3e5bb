#include "platform/linux/wlan_nmcli.h"

#include <fmt/format.h>

#include "platform/wlan_parse.h"

namespace ronavi::platform {
namespace linux_impl {

WlanRun NmcliWlan::nmcli(std::vector<std::string> args, double timeout_s) {
  args.insert(args.begin(), "nmcli");
  // Untranslated words ("yes", "wifi") whatever the user's language; SSIDs
  // stay UTF-8.
  auto r = runner_.run(args, timeout_s, {}, {{"LC_ALL", "C.UTF-8"}});
  WlanRun w;
  w.tool = "nmcli";
  if (!r.started) {
    w.error = "nmcli cannot be started";
    return w;
  }
  if (r.timed_out) {
    w.error = fmt::format("nmcli timed out after {} s", timeout_s);
    return w;
  }
  w.ran = true;
  w.exit_code = r.exit_code;
  w.out = std::move(r.out);
  w.err = std::move(r.err);
  return w;
}

WlanInterfaces NmcliWlan::interfaces() {
  WlanInterfaces r;
  r.run = nmcli({"-t", "-f", "DEVICE,TYPE,STATE,CONNECTION", "device", "status"}, 15);
  if (!r.run.ran) return r;
  r.interfaces = wlanparse::nmcli_wifi_devices(r.run.out);
  // NetworkManager stopped (non-zero exit) or no WiFi device: no SSID.
  if (r.run.exit_code != 0 || r.interfaces.empty()) return r;
  auto list = nmcli({"-t", "-f", "ACTIVE,SSID,DEVICE", "device", "wifi", "list", "--rescan", "no"}, 15);
  if (!list.ok()) return r;
  r.ssid = wlanparse::nmcli_active_ssid(list.out);
  for (const auto& l : wlanparse::lines(list.out)) {
    auto f = wlanparse::nmcli_fields(l);
    if (f.size() < 3 || f[0] != "yes") continue;
    for (auto& i : r.interfaces)
      if (i.name == f[2] && !i.ssid) i.ssid = f[1];
  }
  return r;
}

WlanProfiles NmcliWlan::saved_profiles() {
  WlanProfiles r;
  r.run = nmcli({"-t", "-f", "NAME,TYPE", "connection", "show"}, 15);
  if (r.run.ok()) r.names = wlanparse::nmcli_wifi_connections(r.run.out);
  return r;
}

WlanScan NmcliWlan::scan() {
  WlanScan r;
  r.run = nmcli({"-t", "-f", "SSID,SIGNAL", "device", "wifi", "list"}, 20);
  if (r.run.ok()) r.seen = wlanparse::nmcli_networks(r.run.out);
  return r;
}

WlanRun NmcliWlan::add_profile(const std::string& ssid, const std::string&) {
  return nmcli({"connection", "add", "type", "wifi", "con-name", ssid, "ssid", ssid, "connection.autoconnect", "no"},
               15);
}

WlanRun NmcliWlan::connect(const std::string&, const std::string& profile) {
  // nmcli waits for the activation; keep that wait inside the time limit.
  return nmcli({"--wait", "10", "connection", "up", "id", profile}, 15);
}

}  // namespace linux_impl

Wlan& system_wlan() {
  static linux_impl::NmcliWlan wlan(system_process_runner());
  return wlan;
}

}  // namespace ronavi::platform
