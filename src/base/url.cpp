#include "base/url.h"

#include <algorithm>

#include "base/utf8.h"

namespace ronavi::url {
namespace {

// host[:port] after "://", without user information; "" without "://".
std::string_view authority(std::string_view url) {
  size_t s = url.find("://");
  if (s == std::string_view::npos) return {};
  std::string_view rest = url.substr(s + 3);
  std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = netloc.rfind('@'); at != std::string_view::npos) netloc = netloc.substr(at + 1);
  return netloc;
}

}  // namespace

std::string scheme(std::string_view url) {
  size_t s = url.find("://");
  return s == std::string_view::npos ? std::string() : utf8::ascii_lower(url.substr(0, s));
}

std::string host(std::string_view url) {
  std::string_view netloc = authority(url);
  std::string_view h;
  if (!netloc.empty() && netloc.front() == '[') {
    size_t close = netloc.find(']');
    h = netloc.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else {
    h = netloc.substr(0, netloc.find(':'));
  }
  return utf8::ascii_lower(h);
}

int port_or(std::string_view url, int dflt) {
  std::string_view netloc = authority(url);
  size_t close = netloc.rfind(']');
  size_t colon = netloc.rfind(':');
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) return dflt;
  std::string_view p = netloc.substr(colon + 1);
  if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return dflt;
  return std::stoi(std::string(p));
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
