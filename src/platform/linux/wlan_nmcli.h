#pragma once
// The Wlan port over NetworkManager's nmcli, run in terse mode through a
// ProcessRunner. A missing nmcli or a stopped NetworkManager answers no SSID.

#include "platform/process.h"
#include "platform/wlan.h"

namespace ronavi::platform::linux_impl {

class NmcliWlan final : public Wlan {
 public:
  explicit NmcliWlan(ProcessRunner& runner) : runner_(runner) {}
  WlanInterfaces interfaces() override;
  WlanProfiles saved_profiles() override;
  WlanScan scan() override;
  // An open connection named `ssid` that does not join on its own (netsh's
  // manual connection mode); the profile document is not needed here.
  WlanRun add_profile(const std::string& ssid, const std::string& xml_path) override;
  WlanRun connect(const std::string& ssid, const std::string& profile) override;

 private:
  WlanRun nmcli(std::vector<std::string> args, double timeout_s);
  ProcessRunner& runner_;
};

}  // namespace ronavi::platform::linux_impl
