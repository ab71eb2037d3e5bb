/*
 * Turns system text into typed values and runs a small query form over in-memory rows. The /proc
 * and resolv.conf readers take the whole text, cut it into lines and then into words, and pass
 * over lines that do not fit. Queries take two steps: parse_wql checks the text and fills a Wql,
 * then apply_wql filters and projects the rows the caller supplies. No state is kept between
 * calls.
 */
#include "platform/sysinfo_parse.h"

#include <fmt/format.h>

#include <cstdlib>
#include <sstream>

#include "base/utf8.h"

namespace ronavi::platform::sysparse {
namespace {

// Runs of spaces or tabs count as one separator, so column numbers hold however a line is padded.
// A blank line gives an empty vector, hence the size checks before callers index it.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool iequal(std::string_view a, std::string_view b) { return utf8::ascii_lower(a) == utf8::ascii_lower(b); }

// The returned pointer leads into row and is valid only as long as row is. When key is given it
// receives the row's own spelling of the name.
const WmiRow* find_prop(const WmiRow& row, const std::string& name, std::string* key) {
  for (auto it = row.begin(); it != row.end(); ++it) {
    if (iequal(it.key(), name)) {
      if (key) *key = it.key();
      return &it.value();
    }
  }
  return nullptr;
}

// Gives the text a WHERE value is compared with: the number 4 becomes "4", true becomes "true",
// and null equals the empty text.
std::string text_of(const WmiRow& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return v.dump();
}

}  // namespace

std::optional<std::string> hex_ipv4(std::string_view hex) {
  if (hex.size() != 8) return std::nullopt;
  // Example: "0100A8C0" gives v = 0x0100A8C0; its lowest byte C0 is printed first, so the result
  // is 192.168.0.1.
  unsigned long v = 0;
  for (char c : hex) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned long>(d);
  }
  // The kernel prints the address in host (little-endian) byte order.
  return fmt::format("{}.{}.{}.{}", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, (v >> 24) & 0xff);
}

std::vector<ProcRoute> proc_net_route(std::string_view text) {
  std::vector<ProcRoute> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    auto w = words(line);
    // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
    if (w.size() < 8 || w[0] == "Iface") continue;
    auto dest = hex_ipv4(w[1]), gw = hex_ipv4(w[2]), mask = hex_ipv4(w[7]);
    if (!dest || !gw || !mask) continue;
    char* end = nullptr;
    unsigned long flags = std::strtoul(w[3].c_str(), &end, 16);
    // Flags are hexadecimal without a prefix; a leftover character means the column was not a
    // number, and the row is dropped.
    if (*end) continue;
    out.push_back({w[0], *dest, *gw, *mask, static_cast<unsigned>(flags), std::strtol(w[6].c_str(), nullptr, 10)});
  }
  return out;
}

std::optional<long long> proc_stat_btime(std::string_view text) {
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    auto w = words(line);
    if (w.size() == 2 && w[0] == "btime") {
      char* end = nullptr;
      long long v = std::strtoll(w[1].c_str(), &end, 10);
      // Text after the digits, zero or a negative value does not end the search; later lines are
      // still tried.
      if (*end == '\0' && v > 0) return v;
    }
  }
  return std::nullopt;
}

std::vector<std::string> resolv_nameservers(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    auto w = words(line);
    if (w.size() >= 2 && w[0] == "nameserver") out.push_back(w[1]);
  }
  return out;
}

std::string cim_datetime(int year, int month, int day, int hour, int minute, int second, long utc_offset_min) {
  // The sign is written apart from the absolute value so that the offset keeps three digits: -90
  // gives "-090", and 480 gives "+480".
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}.000000{}{:03}", year, month, day, hour, minute, second,
                     utc_offset_min < 0 ? '-' : '+', std::labs(utc_offset_min));
}

std::optional<Wql> parse_wql(std::string_view text) {
  std::string s = utf8::trim(text);
  // Keywords are searched in the lower-cased copy but cut from s at the same offsets, so both must
  // have equal length.
  std::string lower = utf8::ascii_lower(s);
  if (lower.rfind("select ", 0) != 0) return std::nullopt;
  size_t from = lower.find(" from ");
  // In "select from X" the match starts at 6, sharing the space after "select"; without this test
  // from - 7 would wrap around.
  if (from == std::string::npos || from < 7) return std::nullopt;
  Wql q;
  std::string props = s.substr(7, from - 7);
  std::istringstream pin(props);
  for (std::string p; std::getline(pin, p, ',');) {
    p = utf8::trim(p);
    if (p.empty()) return std::nullopt;
    q.props.push_back(p);
  }
  if (q.props.empty()) return std::nullopt;
  std::string rest = utf8::trim(std::string_view(s).substr(from + 6));
  size_t where = utf8::ascii_lower(rest).find(" where ");
  // Without a WHERE, where is npos and substr takes the whole rest as the class.
  q.cls = utf8::trim(rest.substr(0, where));
  if (q.cls.empty() || q.cls.find(' ') != std::string::npos) return std::nullopt;
  if (where != std::string::npos) {
    std::string cond = utf8::trim(std::string_view(rest).substr(where + 7));
    size_t eq = cond.find('=');
    if (eq == std::string::npos) return std::nullopt;
    q.where_prop = utf8::trim(cond.substr(0, eq));
    std::string v = utf8::trim(cond.substr(eq + 1));
    // The inner quote test turns down compound conditions: a='1' and b='2' starts and ends with a
    // quote, but 1' and b='2 remains inside. Unquoted, a=1 and b=2 fails on the space.
    if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
      if (v.find_first_of("'\"") != std::string::npos) return std::nullopt;
    } else if (v.find_first_of(" '\"") != std::string::npos) return std::nullopt;
    q.where_value = v;
  }
  return q;
}

std::vector<WmiRow> apply_wql(const Wql& q, const std::vector<WmiRow>& all) {
  std::vector<WmiRow> out;
  for (const auto& row : all) {
    if (q.where_prop) {
      const WmiRow* v = find_prop(row, *q.where_prop, nullptr);
      // Property names ignore case, but values must match exactly. A row without the property
      // fails the test.
      if (!v || text_of(*v) != q.where_value) continue;
    }
    if (q.props.size() == 1 && q.props[0] == "*") {
      out.push_back(row);
      continue;
    }
    WmiRow r = WmiRow::object();
    for (const auto& p : q.props) {
      std::string key;
      // A selected property the row lacks is left out, not set to null.
      if (const WmiRow* v = find_prop(row, p, &key)) r[key] = *v;
    }
    out.push_back(r);
  }
  return out;
}

}  // namespace ronavi::platform::sysparse
