#include "platform/http.h"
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
  size_t scheme_end = base.find("://");
  size_t host_end = scheme_end == std::string::npos ? std::string::npos : base.find('/', scheme_end + 3);
  std::string origin = host_end == std::string::npos ? base : base.substr(0, host_end);
  if (loc.starts_with("//")) return base.substr(0, scheme_end + 1) + loc;
  if (loc.starts_with("/")) return origin + loc;
  std::string path = host_end == std::string::npos ? "/" : base.substr(host_end);
  path = path.substr(0, path.find('?'));
  return origin + path.substr(0, path.rfind('/') + 1) + loc;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const { return find_header(headers, name); }

}  // namespace ronavi::platform
