#pragma once
// The Wlan port over `netsh wlan`, run through a ProcessRunner; its output is
// GBK text (code page 936) read by the parsers of platform/wlan_parse.h.

#include "platform/process.h"
#include "platform/wlan.h"

namespace ronavi::platform::win32 {

class NetshWlan final : public Wlan {
 public:
  explicit NetshWlan(ProcessRunner& runner) : runner_(runner) {}
  WlanInterfaces interfaces() override;
  WlanProfiles saved_profiles() override;
  WlanScan scan() override;
  WlanRun add_profile(const std::string& ssid, const std::string& xml_path) override;
  WlanRun connect(const std::string& ssid, const std::string& profile) override;

 private:
  WlanRun netsh(std::vector<std::string> args, double timeout_s);
  ProcessRunner& runner_;
};

}  // namespace ronavi::platform::win32
