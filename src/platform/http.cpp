#include "platform/http.h"
#include "base/url.h"
#include "base/utf8.h"

#include <algorithm>
#include <cctype>

namespace ronavi::platform {

const char* http_error_name(HttpError e) {
  switch (e) {
    case HttpError::none:
      return "none";
    case HttpError::dns:
      return "dns";
    case HttpError::refused:
      return "refused";
    case HttpError::connect_timeout:
      return "connect_timeout";
    case HttpError::read_timeout:
      return "read_timeout";
    case HttpError::tls:
      return "tls";
    case HttpError::too_large:
      return "too_large";
    case HttpError::aborted:
      return "aborted";
    case HttpError::other:
      return "other";
  }
  return "other";
}

std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  // The first match wins, so later headers of the same name are not seen.
  for (const auto& [k, v] : headers)
    if (utf8::ascii_iequals(k, name)) return v;
  return std::nullopt;
}

std::string resolve_location(const std::string& base, const std::string& loc) {
  // A value with a scheme of its own ("https:", "ftp:") is absolute.
  size_t colon = loc.find(':');
  if (colon != std::string::npos && colon > 0 &&
      std::all_of(
          loc.begin(), loc.begin() + static_cast<std::ptrdiff_t>(colon),
          [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }) &&
      std::isalpha(static_cast<unsigned char>(loc[0])))
    return loc;
  auto parts = url::split(base);
  if (!parts) return loc;  // nothing to resolve against
  std::string_view rest = parts->rest;
  std::string origin = base.substr(0, base.size() - rest.size());
  if (loc.starts_with("//")) return parts->scheme + ":" + loc;
  if (loc.starts_with("/")) return origin + loc;
  std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  if (!path.starts_with("/")) path = "/";
  return origin + std::string(path.substr(0, path.rfind('/') + 1)) + loc;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const { return find_header(headers, name); }

}  // namespace ronavi::platform
