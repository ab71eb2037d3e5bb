// The nmcli and netsh output readers.
#include "fuzz_common.h"
#include "platform/wlan_parse.h"

using namespace ronavi::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // No result is checked: an input fails only by a crash, a sanitizer report or an escaping
  // exception.
  std::string_view text = ronavi::fuzz::bytes(data, size);
  (void)wlanparse::digits_value(text);
  (void)wlanparse::netsh_interfaces(text);
  (void)wlanparse::netsh_profiles(text);
  (void)wlanparse::netsh_networks(text);
  // nmcli_fields splits one line, so the text is cut into lines first, as its callers would have
  // it.
  for (const auto& l : wlanparse::lines(text)) (void)wlanparse::nmcli_fields(l);
  (void)wlanparse::nmcli_wifi_devices(text);
  (void)wlanparse::nmcli_active_ssid(text);
  (void)wlanparse::nmcli_wifi_connections(text);
  (void)wlanparse::nmcli_networks(text);
  return 0;
}
