#pragma once
// Address rules the window shells share: which navigations stay inside the
// window, and the address the Windows app-mode window opens.

#include <string>
#include <string_view>
#include <vector>

namespace ronavi::app {

// "scheme://host[:port]" in lower case, the scheme's default port dropped;
// "" when `url` has no scheme and host. A "blob:" address counts as the
// origin it was made in. User info ("a@b") never counts as the host.
std::string url_origin(std::string_view url);

// True when both have an origin and it is the same.
bool same_origin(std::string_view a, std::string_view b);

// True for the addresses the shells hand to the default browser: http and
// https with a host. Anything else (file:, data:, custom schemes) is dropped.
bool opens_in_browser(std::string_view url);

// The page's address with "shell=app" added to its query, before the
// fragment: the page then leaves out its own title row.
std::string with_app_shell(std::string_view url);

// The arguments (after the program) of the Windows app-mode browser window:
// the page with the app mark, a profile folder of its own and a private
// session. The page's address holds the channel's token, and a normal
// session writes every address it opens to the profile (History, Sessions);
// a private one writes none. "--inprivate" is Edge's word, "--incognito"
// Chrome's; each browser ignores the other's.
std::vector<std::string> app_window_args(std::string_view url, const std::string& profile_dir);

}  // namespace ronavi::app
