/*
 * Builds netsh command lines, runs them through one private helper and hands the decoded text to
 * the wlanparse functions. Failures to start and timeouts come back as text in WlanRun, and then
 * nothing is parsed.
 */
#include "platform/win32/wlan_netsh.h"

#include <fmt/format.h>

#include "platform/textcodec.h"
#include "platform/wlan_parse.h"

namespace ronavi::platform {
namespace win32 {

WlanRun NetshWlan::netsh(std::vector<std::string> args, double timeout_s) {
  args.insert(args.begin(), "netsh");
  auto r = runner_.run(args, timeout_s);
  WlanRun w;
  if (!r.started) {
    w.error = "netsh cannot be started";
    return w;
  }
  if (r.timed_out) {
    w.error = fmt::format("netsh timed out after {} s", timeout_s);
    return w;
  }
  // Set only now, so ran also means that exit_code and both outputs are filled.
  w.ran = true;
  w.exit_code = r.exit_code;
  w.out = decode_gbk(r.out);
  w.err = decode_gbk(r.err);
  return w;
}

WlanInterfaces NetshWlan::interfaces() {
  WlanInterfaces r;
  r.run = netsh({"wlan", "show", "interfaces"}, 15);
  // Only a run that did not happen stops here; output with a nonzero exit code is still parsed.
  if (!r.run.ran) return r;
  auto parsed = wlanparse::netsh_interfaces(r.run.out);
  r.ssid = parsed.ssid;
  r.interfaces = std::move(parsed.interfaces);
  return r;
}

WlanProfiles NetshWlan::saved_profiles() {
  WlanProfiles r;
  r.run = netsh({"wlan", "show", "profiles"}, 15);
  if (r.run.ran) r.names = wlanparse::netsh_profiles(r.run.out);
  return r;
}

WlanScan NetshWlan::scan() {
  WlanScan r;
  r.run = netsh({"wlan", "show", "networks", "mode=bssid"}, 20);
  // Stricter than the two queries above: a nonzero exit code leaves seen empty.
  if (r.run.ok()) r.seen = wlanparse::netsh_networks(r.run.out);
  return r;
}

// The SSID is unused here because netsh takes it from the profile file.
WlanRun NetshWlan::add_profile(const std::string&, const std::string& xml_path) {
  return netsh({"wlan", "add", "profile", "filename=" + xml_path, "user=all"}, 15);
}

WlanRun NetshWlan::connect(const std::string& ssid, const std::string& profile) {
  return netsh({"wlan", "connect", "ssid=" + ssid, "name=" + profile}, 15);
}

}  // namespace win32

Wlan& system_wlan() {
  static win32::NetshWlan wlan(system_process_runner());
  return wlan;
}

}  // namespace ronavi::platform
