#pragma once
// WiFi port: nmcli on Linux, netsh wlan on Windows. Every call blocks for at
// most its tool's time limit and never throws; what went wrong is in the
// returned WlanRun, so the caller decides what to log or raise.

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ronavi::platform {

// One command of the WiFi tool.
struct WlanRun {
  bool ran = false;  // false: the tool could not be run (missing, time limit, ...)
  int exit_code = -1;
  std::string out;  // its outputs, decoded to UTF-8
  std::string err;
  std::string error;           // when !ran: why, for logs and user texts
  std::string tool = "netsh";  // the tool's name, for user texts
  bool ok() const { return ran && exit_code == 0; }
};

// One wireless interface as the tool reports it.
struct WlanInterface {
  std::string name;
  std::string state;                // the tool's word ("connected", "已连接", "disconnected", ...)
  std::optional<std::string> ssid;  // the network it is joined to, when any
};

struct WlanInterfaces {
  WlanRun run;
  // The SSID of the current connection (the first one the tool names);
  // nullopt when none.
  std::optional<std::string> ssid;
  std::vector<WlanInterface> interfaces;
};

struct WlanProfiles {
  WlanRun run;
  std::set<std::string> names;  // saved profile (connection) names
};

// A visible network: one line per access point; the same SSID may repeat.
struct WlanSeen {
  std::string ssid;  // "" for a hidden network
  int percent = 0;   // signal quality 0..100
};

struct WlanScan {
  WlanRun run;
  std::vector<WlanSeen> seen;
};

class Wlan {
 public:
  virtual ~Wlan() = default;
  // SSID of the connected WiFi network; nullopt when not connected to WiFi
  // or when it cannot be told (tool missing, service stopped).
  virtual std::optional<std::string> current_ssid() {
    auto r = interfaces();
    if (!r.run.ran) return std::nullopt;
    return r.ssid;
  }
  // The wireless interfaces and the current SSID. The exit code is reported
  // but the SSID is read from whatever the tool printed.
  virtual WlanInterfaces interfaces() = 0;
  // Names of the saved profiles.
  virtual WlanProfiles saved_profiles() = 0;
  // Visible networks (netsh's networks list / nmcli's wifi list).
  virtual WlanScan scan() = 0;
  // Adds an open profile for `ssid`; `xml_path` is the profile document
  // built for it (netsh reads that file; nmcli makes an open connection
  // named `ssid` with the same settings).
  virtual WlanRun add_profile(const std::string& ssid, const std::string& xml_path) = 0;
  // Starts joining `ssid` with the saved profile `profile`. Returns once the
  // tool has answered; the connection may still be coming up.
  virtual WlanRun connect(const std::string& ssid, const std::string& profile) = 0;
};

Wlan& system_wlan();

}  // namespace ronavi::platform
