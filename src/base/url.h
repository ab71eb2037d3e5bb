#pragma once
// The few pieces of a URL the program reads or builds itself, and the one
// percent-encoder (unreserved characters stay, every other byte is %XX).

#include <optional>
#include <string>
#include <string_view>

namespace ronavi::url {

// A URL of the form scheme "://" authority [rest], cut where every reader
// of this program cuts it: the authority ends at the first "/", "?", "#" or
// "\\" (browsers read a backslash as a slash), and user information before
// the last "@" is not part of it. The views point into the split URL.
struct Parts {
  std::string scheme;     // lower case
  std::string_view host;  // as written; an IPv6 address keeps its brackets
  std::string_view port;  // as written after the host's ":"; "" when none
  std::string_view rest;  // path, query and fragment, from the cut on
};
// nullopt without "://", with a scheme that is not letters, digits and
// "+-." after a letter, or with an IPv6 host that does not close (or is
// followed by anything but ":port").
std::optional<Parts> split(std::string_view url);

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
