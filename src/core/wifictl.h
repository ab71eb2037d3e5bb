#pragma once
// WiFi control: the current SSID, a ranked scan, and joining a network
// (adding an open profile first when none is saved), over the Wlan port.

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"

namespace ronavi::platform {
struct Ports;
}

namespace ronavi::wifictl {

constexpr double CONNECT_TIMEOUT = 90;
constexpr double CONNECT_REISSUE_S = 15;  // a connect command is re-issued this often
constexpr double CONNECT_POLL_S = 3;
constexpr const char* TMP_PREFIX = "ronavi-wlan-";
constexpr double TMP_STALE_S = 3600;

// The scan could not produce a list; what() is the text for the user.
class WifiScanError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// No connection attempt could be made; what() is the text for the user.
class WifiConnectError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ScanRow {
  std::string ssid;
  std::string signal;  // "strong", "medium" or "weak"
  Json to_json() const { return Json{{"ssid", ssid}, {"signal", signal}}; }
};
Json to_json(const std::vector<ScanRow>& rows);

// Where the profile files go.
struct Options {
  std::string temp_dir;  // "" = the user's temporary folder
};

// "strong" from 66, "medium" from 33, else "weak".
std::string signal_tier(int percent);

// The open (no authentication, no encryption) profile document for `ssid`,
// lines ending in "\n".
std::string build_open_profile_xml(const std::string& ssid);

// SSID of the current wireless connection; nullopt when none or on any
// failure (logged). Never throws.
std::optional<std::string> current_ssid(const platform::Ports& ports);

// Visible networks, one row per SSID with its best signal, sorted by tier
// then SSID. Throws WifiScanError.
std::vector<ScanRow> scan_networks(const platform::Ports& ports);

// Saved profile names; empty on failure (logged).
std::vector<std::string> saved_profiles(const platform::Ports& ports);

// Removes "ronavi-wlan-" files in the temporary folder last changed more
// than an hour ago. Never fails.
void sweep_stale_profiles(const platform::Ports& ports, const Options& options = {});

// Adds the open profile for `ssid` through a temporary file (removed
// afterwards). False on failure (logged). Never throws.
bool add_open_profile(const platform::Ports& ports, const std::string& ssid, const Options& options = {});

// Joins `ssid`: true once it is the current network (at once when it
// already is), false when `timeout` seconds ran out. `progress` is called
// while waiting. Throws WifiConnectError when no attempt can be made.
bool connect(const platform::Ports& ports, const std::string& ssid, double timeout = CONNECT_TIMEOUT,
             const std::function<void()>& progress = {}, const Options& options = {});

}  // namespace ronavi::wifictl
