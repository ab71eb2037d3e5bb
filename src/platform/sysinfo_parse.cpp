#include "platform/sysinfo_parse.h"

#include <fmt/format.h>

#include <cstdlib>
#include <sstream>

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

}  // namespace

std::optional<std::string> hex_ipv4(std::string_view hex) {
  if (hex.size() != 8) return std::nullopt;
  unsigned long v = 0;
  for (char c : hex) {
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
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

}  // namespace ronavi::platform::sysparse
