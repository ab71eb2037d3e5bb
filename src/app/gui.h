#pragma once
// The GUI process: single instance, registration, the page, the bridge and
// its loopback channel, the background threads, the window's event loop.

#include <functional>
#include <string>

#include "app/window.h"
#include "base/json.h"

namespace ronavi::platform {
struct Ports;
}

namespace ronavi::app::gui {

extern const char* const PENDING_VIEW_NAME;  // "pending_view.json"
constexpr double PENDING_VIEW_TTL = 120.0;

struct Options {
  // Makes the window shell; empty: this build has none.
  app::WindowFactory window_factory;
  // `--no-window`: the headless shell (prints the page URL, no display).
  bool no_window = false;
  // Where the headless shell writes its URL line (tests); empty: stdout.
  std::function<void(const std::string&)> print_line;
};

// `view` and `open_route` are checked already ("" = none). Returns the exit
// status: 0 after the window closed or when another GUI runs (a deep link
// is then handed over); 1 when the page is missing or the channel cannot
// start; 2 when no window can be shown here.
int run(const platform::Ports& ports, const std::string& view, const std::string& open_route,
        const Options& options = {});

// The launch object {view?, open_route?}; null when both are empty.
Json launch_object(const std::string& view, const std::string& open_route);
// The hand-off file's exact bytes: one line, ", " and ": ", non-ASCII
// escaped, no line break at the end; keys ts, view, open_route.
std::string pending_view_bytes(double ts, const std::string& view, const std::string& open_route);
// A second launch's deep-link forwarding: writes the hand-off file (in
// place) and asks the system to bring the running window forward.
void forward_deep_link(const platform::Ports& ports, const std::string& view, const std::string& open_route);

}  // namespace ronavi::app::gui
