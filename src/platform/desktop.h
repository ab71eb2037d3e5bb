#pragma once
// The user's desktop: hands an address to the default web browser.
// xdg-open on Linux, ShellExecuteW on Windows.

#include <string>

namespace ronavi::platform {

class ProcessRunner;

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Opens an http(s) `url` in the default browser, waiting at most a few
  // seconds for the opener's verdict (never for the browser). False when
  // the address is not http(s), could not be handed over, or the opener
  // reported a failure. Any thread; never throws.
  virtual bool open_url(const std::string& url) = 0;
};

// True for an address the browser may be given: "http://" or "https://"
// followed by a host, no control characters or blanks.
bool browser_url(const std::string& url);

Desktop& system_desktop();

}  // namespace ronavi::platform
