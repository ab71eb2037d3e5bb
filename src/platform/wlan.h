#pragma once
// WiFi port: nmcli on Linux, netsh wlan on Windows.

#include <optional>
#include <string>

namespace ronavi::platform {

class Wlan {
 public:
  virtual ~Wlan() = default;
  // SSID of the connected WiFi network; nullopt when not connected to WiFi
  // or when it cannot be told (tool missing, service stopped).
  virtual std::optional<std::string> current_ssid() = 0;
};

Wlan& system_wlan();

}  // namespace ronavi::platform
