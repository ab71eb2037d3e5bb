#include "base/url.h"

#include <algorithm>

#include "base/utf8.h"

namespace ronavi::url {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<Parts> split(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0 || !is_alpha(url[0])) return std::nullopt;
  std::string_view scheme = url.substr(0, sep);
  for (char c : scheme)
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  Parts out;
  out.scheme = utf8::ascii_lower(scheme);
  std::string_view after = url.substr(sep + 3);
  size_t cut = std::min(after.find_first_of("/?#\\"), after.size());
  std::string_view authority = after.substr(0, cut);
  out.rest = after.substr(cut);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  size_t colon;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 < authority.size() && authority[close + 1] != ':') return std::nullopt;
    colon = close + 1 < authority.size() ? close + 1 : std::string_view::npos;
  } else {
    colon = authority.find(':');
  }
  out.host = authority.substr(0, colon);
  if (colon != std::string_view::npos) out.port = authority.substr(colon + 1);
  return out;
}

std::string scheme(std::string_view url) {
  auto p = split(url);
  return p ? p->scheme : std::string();
}

std::string host(std::string_view url) {
  auto p = split(url);
  if (!p) return "";
  std::string_view h = p->host;
  if (h.starts_with("[")) h = h.substr(1, h.size() - 2);
  return utf8::ascii_lower(h);
}

int port_or(std::string_view url, int dflt) {
  auto p = split(url);
  if (!p) return dflt;
  std::string_view port = p->port;
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit)) return dflt;
  return std::stoi(std::string(port));
}

std::string percent_encode(std::string_view text, std::string_view keep) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                 c == '-' || c == '~' || (c < 0x80 && keep.find(static_cast<char>(c)) != std::string_view::npos);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace ronavi::url
