#include "core/sysinfo.h"

#include <fmt/format.h>

namespace ronavi::sysinfo {
std::optional<std::string> boot_at(platform::SystemInfo& info) {
  auto t = info.boot_time();
  if (!t) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t->year, t->month, t->day, t->hour, t->minute, t->second);
}

Json to_json(const platform::NetInterface& n) {
  Json dns = Json::array();
  for (const auto& d : n.dns) dns.push_back(d);
  return Json{{"name", n.name},       {"description", n.description},
              {"type_id", n.type_id}, {"is_wireless", n.type_id == 71},
              {"is_up", n.is_up},     {"ipv4", n.ipv4 ? Json(*n.ipv4) : Json(nullptr)},
              {"dns", dns},           {"index", n.index ? Json(*n.index) : Json(nullptr)}};
}

Json net_interfaces(platform::SystemInfo& info) {
  Json out = Json::array();
  for (const auto& n : info.net_interfaces()) out.push_back(to_json(n));
  return out;
}

}  // namespace ronavi::sysinfo
