#include "platform/http.h"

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
  return "other";
}

namespace {
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

}  // namespace ronavi::platform
