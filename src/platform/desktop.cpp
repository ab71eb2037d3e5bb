/*
 * Checks whether an address has the form the browser may be given.
 */
#include "platform/desktop.h"

namespace ronavi::platform {

bool browser_url(const std::string& url) {
  std::string rest;
  if (url.rfind("https://", 0) == 0) {
    rest = url.substr(8);
  } else if (url.rfind("http://", 0) == 0) {
    rest = url.substr(7);
  } else {
    return false;
  }
  if (rest.empty() || rest[0] == '/') return false;
  // Unsigned, because UTF-8 bytes above 0x7F would be negative in a signed char and be refused as
  // controls.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace ronavi::platform
