#include "platform/wlan_parse.h"

#include <algorithm>
#include <map>

#include "base/utf8.h"

namespace ronavi::platform::wlanparse {
namespace {

using utf8::trim;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// Text after the first ":", trimmed.
std::string after_colon(std::string_view line) {
  auto c = line.find(':');
  return c == std::string_view::npos ? std::string() : trim(line.substr(c + 1));
}

// Label before the first ":", trimmed.
std::string label_of(std::string_view line) {
  auto c = line.find(':');
  return c == std::string_view::npos ? std::string() : trim(line.substr(0, c));
}

// Accepts both "SSID : Home" and the numbered "SSID 1 : Home". The text must be trimmed already,
// since the label is tested at its very start.
bool is_ssid_line(std::string_view t) { return starts_with(t, "SSID") && !contains(t, "BSSID") && contains(t, ":"); }

std::optional<int> signal_percent(const std::string& t) {
  std::string lower = utf8::ascii_lower(t);
  if (!(starts_with(lower, "signal") || starts_with(lower, "信号")) || !contains(t, ":")) return std::nullopt;
  // Full-width colons read as ASCII ones (one pass).
  std::string s;
  s.reserve(t.size());
  for (size_t i = 0; i < t.size();) {
    if (t.compare(i, 3, "：") == 0) {
      s += ':';
      i += 3;
    } else {
      s += t[i++];
    }
  }
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t p; (p = s.find(':', start)) != std::string::npos; start = p + 1)
    pieces.push_back(s.substr(start, p - start));
  pieces.push_back(s.substr(start));
  for (size_t i = 1; i < pieces.size(); ++i) {
    if (trim(pieces[i]).empty()) continue;
    return digits_value(pieces[i]);
  }
  return std::nullopt;
}

}  // namespace

// Joins all digits and ignores everything else: "86%" gives 86 and "1a2" gives 12. Without a digit
// the result is nullopt, not 0. The cap keeps long digit runs from overflowing and the result
// within int.
std::optional<int> digits_value(std::string_view s) {
  bool any = false;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') continue;
    any = true;
    v = std::min<long long>(v * 10 + (c - '0'), 1000000);  // saturates; no real value comes near
  }
  if (!any) return std::nullopt;
  return static_cast<int>(v);
}

// Splits at "\n" and drops one "\r" before it. A final newline yields one more, empty line ("a\n"
// gives "a" and ""), and empty text yields a single empty line, so callers must cope with empty
// lines.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view l = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.emplace_back(l);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

NetshInterfaces netsh_interfaces(std::string_view text) {
  NetshInterfaces r;
  bool ssid_seen = false;
  for (const auto& raw : lines(text)) {
    std::string t = trim(raw);
    if (is_ssid_line(t)) {
      std::string v = after_colon(t);
      if (!ssid_seen) {
        // The first SSID line decides even when its value is empty; a later adapter does not
        // replace it.
        ssid_seen = true;
        if (!v.empty()) r.ssid = v;
      }
      // A block begins at its name line, so the SSID belongs to the interface added last.
      if (!r.interfaces.empty() && !v.empty()) r.interfaces.back().ssid = v;
      continue;
    }
    std::string label = label_of(t);
    if (label == "Name" || label == "名称") {
      r.interfaces.push_back({after_colon(t), "", std::nullopt});
    } else if ((label == "State" || label == "状态") && !r.interfaces.empty()) {
      r.interfaces.back().state = after_colon(t);
    }
  }
  return r;
}

// Takes the value of any line with a colon: "All User Profile : Home" gives "Home". A heading that
// ends in its colon has no value and drops out. Only the first colon splits, so a name may contain
// more.
std::set<std::string> netsh_profiles(std::string_view text) {
  std::set<std::string> out;
  for (const auto& raw : lines(text)) {
    std::string t = trim(raw);
    if (!contains(t, ":")) continue;
    std::string v = after_colon(t);
    if (!v.empty()) out.insert(v);
  }
  return out;
}

// Gives one entry per SSID, with the strongest signal of its access points: 40% and 75% give 75. A
// network without a signal line stays at 0.
std::vector<WlanSeen> netsh_networks(std::string_view text) {
  constexpr size_t none = static_cast<size_t>(-1);
  std::vector<WlanSeen> out;
  // An index, not a pointer, because push_back may move the elements.
  size_t current = none;
  for (const auto& raw : lines(text)) {
    std::string t = trim(raw);
    if (starts_with(t, "SSID ") && contains(t, ":") && !contains(t, "BSSID")) {
      std::string name = after_colon(t);
      // Reset first, so that the signal lines of a hidden network are not added to the network
      // before it.
      current = none;
      if (name.empty()) continue;  // hidden network: ignore its block
      auto it = std::find_if(out.begin(), out.end(), [&](const WlanSeen& s) { return s.ssid == name; });
      // Must be computed before push_back invalidates it. For a new name it equals the old size,
      // which is the index the entry is about to get.
      current = static_cast<size_t>(it - out.begin());
      if (it == out.end()) out.push_back({name, 0});
      continue;
    }
    if (current == none) continue;
    if (auto p = signal_percent(t)) out[current].percent = std::max(out[current].percent, *p);
  }
  return out;
}

// Undoes nmcli's backslash escapes while splitting: "a\:b:70" gives "a:b" and "70". A lone
// backslash at the end is kept. There is always at least one field, so f[0] exists even for an
// empty line.
std::vector<std::string> nmcli_fields(std::string_view line) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      out.back().push_back(line[++i]);
    } else if (c == ':') {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

// Reads name, type and state from the first three fields. The line needs a fourth field to count,
// but its value is not used and ssid stays nullopt.
std::vector<WlanInterface> nmcli_wifi_devices(std::string_view text) {
  std::vector<WlanInterface> out;
  for (const auto& l : lines(text)) {
    auto f = nmcli_fields(l);
    if (f.size() < 4 || f[1] != "wifi") continue;
    WlanInterface w{f[0], f[2], std::nullopt};
    out.push_back(w);
  }
  return out;
}

// Returns the first line marked "yes" that has a name; active lines with an empty SSID are passed
// over.
std::optional<std::string> nmcli_active_ssid(std::string_view text) {
  for (const auto& l : lines(text)) {
    auto f = nmcli_fields(l);
    if (f.size() >= 2 && f[0] == "yes" && !f[1].empty()) return f[1];
  }
  return std::nullopt;
}

// 802-11-wireless is NetworkManager's type name for WiFi connections; other types are left out.
std::set<std::string> nmcli_wifi_connections(std::string_view text) {
  std::set<std::string> out;
  for (const auto& l : lines(text)) {
    auto f = nmcli_fields(l);
    if (f.size() >= 2 && f[1] == "802-11-wireless" && !f[0].empty()) out.insert(f[0]);
  }
  return out;
}

// Keeps one entry per line, so an SSID may repeat, and keeps hidden networks with an empty name. A
// signal field without digits counts as 0.
std::vector<WlanSeen> nmcli_networks(std::string_view text) {
  std::vector<WlanSeen> out;
  for (const auto& l : lines(text)) {
    if (l.empty()) continue;
    auto f = nmcli_fields(l);
    if (f.size() < 2) continue;
    out.push_back({f[0], digits_value(f[1]).value_or(0)});
  }
  return out;
}

}  // namespace ronavi::platform::wlanparse
