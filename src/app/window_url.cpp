#include "app/window_url.h"

#include "base/url.h"
#include "base/utf8.h"

namespace ronavi::app {

std::string url_origin(std::string_view url) {
  if (url.substr(0, 5) == "blob:") url.remove_prefix(5);
  auto parts = url::split(url);
  if (!parts || parts->host.empty()) return "";
  std::string_view port = parts->port;
  for (char c : port) {
    if (c < '0' || c > '9') return "";
  }
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  const std::string& scheme = parts->scheme;
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port = {};
  // Appended piece by piece: GCC 12 at -O3 misreads `"x" + std::string`.
  std::string out(scheme);
  out += "://";
  out += utf8::ascii_lower(parts->host);
  if (!port.empty()) {
    out += ':';
    out += port;
  }
  return out;
}

bool same_origin(std::string_view a, std::string_view b) {
  std::string oa = url_origin(a);
  return !oa.empty() && oa == url_origin(b);
}

bool opens_in_browser(std::string_view url) {
  std::string o = url_origin(url);
  // A blob address takes the origin of its inner URL, so the scheme test below would accept it
  // without this check.
  if (url.substr(0, 5) == "blob:") return false;
  return o.rfind("http://", 0) == 0 || o.rfind("https://", 0) == 0;
}

std::string with_app_shell(std::string_view url) {
  size_t hash = url.find('#');
  std::string_view head = url.substr(0, hash);
  std::string_view tail = hash == std::string_view::npos ? std::string_view{} : url.substr(hash);
  std::string out(head);
  if (head.find('?') == std::string_view::npos) {
    out += "?shell=app";
  } else {
    // "/?a=1" gets an '&' first, while "/?" and "/?a=1&" already end in a separator.
    if (out.back() != '?' && out.back() != '&') out += '&';
    out += "shell=app";
  }
  out += tail;
  return out;
}

std::vector<std::string> app_window_args(std::string_view url, const std::string& profile_dir) {
  return {"--app=" + with_app_shell(url),
          "--user-data-dir=" + profile_dir,
          "--inprivate",
          "--incognito",
          "--window-size=560,640",
          "--no-first-run",
          "--no-default-browser-check"};
}

}  // namespace ronavi::app
