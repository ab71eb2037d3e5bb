#pragma once
// The few pieces of a URL the program reads or builds itself, and the one
// percent-encoder (unreserved characters stay, every other byte is %XX).

#include <string>
#include <string_view>

namespace ronavi::url {

// The scheme before "://", lower case; "" when there is none.
std::string scheme(std::string_view url);
// The host, lower case and without IPv6 brackets; "" when the URL has no
// "://".
std::string host(std::string_view url);
// The port written after the host (up to five digits), else `dflt`.
int port_or(std::string_view url, int dflt);
// Letters, digits, "_.-~" and the ASCII characters in `keep` stay; every
// other byte becomes %XX (upper-case hex).
std::string percent_encode(std::string_view text, std::string_view keep = {});

}  // namespace ronavi::url
