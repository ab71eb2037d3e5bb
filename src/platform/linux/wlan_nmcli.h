#pragma once
// The Wlan port over NetworkManager's nmcli, run in terse mode through a
// ProcessRunner. A missing nmcli or a stopped NetworkManager answers no SSID.

#include <functional>
#include <optional>
#include <string>

#include "platform/process.h"
#include "platform/wlan.h"

namespace ronavi::platform::linux_impl {

// Where the tool is: its path, or nullopt when it is not installed.
using ToolLocator = std::function<std::optional<std::string>()>;

// `name` on PATH as execvp finds it, looked up again only when PATH
// changes or a minute has passed (the tool may come or go meanwhile).
ToolLocator path_locator(std::string name);

class NmcliWlan final : public Wlan {
 public:
  // Without a locator every command goes to the runner as "nmcli"; with one,
  // a missing tool is reported without starting anything.
  explicit NmcliWlan(ProcessRunner& runner, ToolLocator locate = nullptr)
      : runner_(runner), locate_(std::move(locate)) {}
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
  ToolLocator locate_;
};

}  // namespace ronavi::platform::linux_impl
