/*
 * Turns transport errors into short names and looks up headers by name, for requests and responses
 * alike.
 */
#include "platform/http.h"
#include "base/utf8.h"

namespace ronavi::platform {

const char* http_error_name(HttpError e) {
  switch (e) {
    case HttpError::none: return "none";
    case HttpError::dns: return "dns";
    case HttpError::refused: return "refused";
    case HttpError::connect_timeout: return "connect_timeout";
    case HttpError::read_timeout: return "read_timeout";
    case HttpError::tls: return "tls";
    case HttpError::too_large: return "too_large";
    case HttpError::aborted: return "aborted";
    case HttpError::other: return "other";
  }
  // Reached only by a value outside the enumeration. With no default case above, compilers can
  // warn when a new enumerator has no name.
  return "other";
}

std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  // The first match wins, so later headers of the same name are not seen.
  for (const auto& [k, v] : headers)
    if (utf8::ascii_iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const { return find_header(headers, name); }

}  // namespace ronavi::platform
