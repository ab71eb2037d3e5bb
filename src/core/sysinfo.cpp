/*
 * Turns what the SystemInfo port delivers into plain text, integers and Json. Each query function
 * accepts an optional port and otherwise uses the platform's own. boot_at() shows the usual path:
 * wmi_rows() fetches, wmi_text() reads one field, and parse_cim_datetime() checks and reformats
 * it. Unreadable values become nullopt, while errors thrown by the port pass through to the
 * caller.
 */
#include "core/sysinfo.h"

#include <fmt/format.h>

#include <cstdlib>

namespace ronavi::sysinfo {
namespace {

platform::SystemInfo& info_of(platform::SystemInfo* p) { return p ? *p : platform::system_info(); }

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be within 1..12, because it indexes the table directly.
int days_in(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : d[m - 1];
}

}  // namespace

std::vector<Json> wmi_rows(const std::string& wql, const std::string& scope, platform::SystemInfo* info) {
  return info_of(info).wmi_rows(wql, scope);
}

std::optional<std::string> wmi_text(const Json& row, const std::string& key) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number() || it->is_boolean()) return it->dump();
  return std::nullopt;
}

std::optional<long long> wmi_int(const Json& row, const std::string& key) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) return json::to_integer(*it);
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    // Needed because strtoll reads nothing from an empty text and leaves end on the terminator,
    // which would pass the test below as 0.
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    // The whole text must be consumed: "12" gives 12, "12 MB" gives nullopt. Digits beyond 64 bits
    // come back as the nearest limit, as strtoll saturates.
    if (*end == '\0') return v;
  }
  return std::nullopt;
}

std::optional<std::string> parse_cim_datetime(const std::string& text) {
  // Guarantees the 14 characters that the loop reads without further bounds checks.
  if (text.size() < 14) return std::nullopt;
  int f[6];
  const int widths[6] = {4, 2, 2, 2, 2, 2};
  size_t pos = 0;
  for (int i = 0; i < 6; ++i) {
    int v = 0;
    for (int k = 0; k < widths[i]; ++k) {
      char c = text[pos++];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    f[i] = v;
  }
  const int y = f[0], mo = f[1], d = f[2], h = f[3], mi = f[4], s = f[5];
  // The month is tested before days_in() is called, and the short circuit keeps a month such as 13
  // away from its table. "20240229081500" passes and becomes "2024-02-29 08:15:00"; the same day
  // in 2023 gives nullopt.
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > days_in(y, mo) || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", y, mo, d, h, mi, s);
}

std::optional<std::string> boot_at(platform::SystemInfo* info) {
  auto rows = wmi_rows(WQL_BOOT, SCOPE_CIMV2, info);
  if (rows.empty()) return std::nullopt;
  auto v = wmi_text(rows.front(), "LastBootUpTime");
  if (!v || v->empty()) return std::nullopt;
  return parse_cim_datetime(*v);
}

// An unknown ipv4 or index is written as null instead of being left out, so every row has the same
// keys.
Json to_json(const platform::NetInterface& n) {
  Json dns = Json::array();
  for (const auto& d : n.dns) dns.push_back(d);
  return Json{{"name", n.name},
              {"description", n.description},
              {"type_id", n.type_id},
              {"is_wireless", n.type_id == 71},
              {"is_up", n.is_up},
              {"ipv4", n.ipv4 ? Json(*n.ipv4) : Json(nullptr)},
              {"dns", dns},
              {"index", n.index ? Json(*n.index) : Json(nullptr)}};
}

Json net_interfaces(platform::SystemInfo* info) {
  Json out = Json::array();
  for (const auto& n : info_of(info).net_interfaces()) out.push_back(to_json(n));
  return out;
}

}  // namespace ronavi::sysinfo
