#include "core/update_address.h"

#include <algorithm>
#include <string>

#include "base/url.h"
#include "base/utf8.h"

namespace ronavi::update_address {
namespace {

struct Parts {
  std::string scheme;  // lower case
  std::string host;    // lower case, brackets kept for IPv6
};

// scheme "://" authority, with nothing a client might read in another way
// (white space, control characters, backslashes) anywhere in the URL.
bool split(std::string_view url, Parts& out) {
  if (url.size() > 4096) return false;
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '\\') return false;
  auto parts = url::split(url);
  if (!parts || parts->host.empty()) return false;
  out.scheme = parts->scheme;
  out.host = utf8::ascii_lower(parts->host);
  return true;
}

bool dotted_127(std::string_view h) {
  int parts = 0;
  size_t pos = 0;
  while (pos <= h.size()) {
    size_t dot = h.find('.', pos);
    std::string_view p = h.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    if (std::stoi(std::string(p)) > 255) return false;
    if (parts == 0 && p != "127") return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts == 4;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  std::string h = utf8::ascii_lower(host);
  return h == "localhost" || h == "[::1]" || dotted_127(h);
}

bool allowed(std::string_view url) {
  Parts p;
  if (!split(url, p)) return false;
  if (p.scheme == "https") return true;
  return p.scheme == "http" && is_loopback_host(p.host);
}

bool redirect_allowed(std::string_view from, std::string_view to) {
  Parts a, b;
  if (!split(from, a) || !split(to, b) || !allowed(to)) return false;
  return !(a.scheme == "https" && b.scheme != "https");
}

}  // namespace ronavi::update_address
