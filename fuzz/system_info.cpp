// The system-information readers: /proc/net/route, /proc/stat, resolv.conf,
// the WQL subset and CIM date-times.
#include "core/sysinfo.h"
#include "fuzz_common.h"
#include "platform/sysinfo_parse.h"

using namespace ronavi;
using namespace ronavi::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each reader gets the whole text, except hex_ipv4, which gets at most the first eight
  // characters; a shorter input is passed as it is.
  std::string_view text = fuzz::bytes(data, size);
  for (const auto& r : sysparse::proc_net_route(text)) (void)r.is_default();
  (void)sysparse::hex_ipv4(text.substr(0, 8));
  (void)sysparse::proc_stat_btime(text);
  (void)sysparse::resolv_nameservers(text);
  (void)sysinfo::parse_cim_datetime(std::string(text));
  if (auto q = sysparse::parse_wql(text)) {
    // The rows mix strings, a number and a null, so a query that names InterfaceIndex meets both 2
    // and null.
    std::vector<WmiRow> rows = {
        WmiRow{{"Name", "eth0"}, {"Destination", "0.0.0.0"}, {"Mask", "0.0.0.0"}, {"InterfaceIndex", 2}},
        WmiRow{{"Name", "wlan0"}, {"Destination", "10.0.0.0"}, {"Mask", "255.0.0.0"}, {"InterfaceIndex", nullptr}},
    };
    (void)sysparse::apply_wql(*q, rows);
  }
  return 0;
}
