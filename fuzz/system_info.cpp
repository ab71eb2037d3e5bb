// The system-information readers: /proc/net/route, /proc/stat, resolv.conf
// and the CIM date-times that WMI answers with.
#include "fuzz_common.h"
#include "platform/sysinfo_parse.h"
#include "platform/win32/wmi_values.h"

using namespace ronavi;
using namespace ronavi::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::bytes(data, size);
  for (const auto& r : sysparse::proc_net_route(text)) (void)r.is_default();
  (void)sysparse::hex_ipv4(text.substr(0, 8));
  (void)sysparse::proc_stat_btime(text);
  (void)sysparse::resolv_nameservers(text);
  (void)win32::parse_cim_datetime(std::string(text));
  return 0;
}
