#include "platform/win32/wmi_values.h"

#include <cstdlib>

#include "base/json.h"

namespace ronavi::platform::win32 {
namespace {

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : d[m - 1];
}

}  // namespace

std::optional<std::string> wmi_text(const WmiRow& row, const std::string& key) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number() || it->is_boolean()) return it->dump();
  return std::nullopt;
}

std::optional<long long> wmi_int(const WmiRow& row, const std::string& key) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) return json::to_integer(Json(it->get<double>()));
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (*end == '\0') return v;
  }
  return std::nullopt;
}

std::optional<timeutil::LocalTime> parse_cim_datetime(const std::string& text) {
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
  timeutil::LocalTime t;
  t.year = f[0], t.month = f[1], t.day = f[2], t.hour = f[3], t.minute = f[4], t.second = f[5];
  if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in(t.year, t.month) || t.hour > 23 ||
      t.minute > 59 || t.second > 59)
    return std::nullopt;
  return t;
}

std::optional<timeutil::LocalTime> boot_time_of(const std::vector<WmiRow>& rows) {
  if (rows.empty()) return std::nullopt;
  auto v = wmi_text(rows.front(), "LastBootUpTime");
  if (!v) return std::nullopt;
  return parse_cim_datetime(*v);
}

std::vector<Ipv4Route> routes_of(const std::vector<WmiRow>& rows) {
  std::vector<Ipv4Route> out;
  for (const auto& r : rows) {
    auto d = wmi_text(r, "Destination"), m = wmi_text(r, "Mask");
    auto i = wmi_int(r, "InterfaceIndex");
    if (d && m && i) out.push_back({*d, *m, *i});
  }
  return out;
}

std::vector<std::string> display_names_of(const std::vector<WmiRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(wmi_text(r, "displayName").value_or(""));
  return out;
}

}  // namespace ronavi::platform::win32
