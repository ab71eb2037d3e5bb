#pragma once
// The command line: which of the three process modes runs, and with what.

#include <string>
#include <vector>

#include "app/window.h"

namespace ronavi::platform {
struct Ports;
}

namespace ronavi::app::entry {

enum class Mode { ensure, clear_creds, watch, gui, help, version };

struct Command {
  Mode mode = Mode::gui;
  std::string trigger;     // keep-online run: the scheduled task's name
  std::string view;        // GUI: "main", "creds", "settings" or "" (none)
  std::string open_route;  // GUI: a launch route or "" (none)
  bool uat = false;        // --uat present
  bool no_window = false;  // GUI: --no-window (serve the page, show no window)
  bool operator==(const Command&) const = default;
};

// The start-up views the GUI accepts (its launch routes are
// notify::OPEN_ROUTES, shared with the toasts).
const std::vector<std::string>& VIEWS();

// Reads the words (without the program name). Pure: no environment, no
// files. Unknown words, links and routes are dropped.
Command parse(const std::vector<std::string>& args);

// Every "--" word the program knows.
const std::vector<std::string>& OPTIONS();

// A start from a link, a toast or a scheduled task (a ronavi:// word,
// --ensure or --open-route) is read tolerantly: nothing there is refused.
// Any other start is a person at a prompt: --help and --version answer, and
// an unknown "--" word is an error.
bool tolerant(const std::vector<std::string>& args);

// The first unknown "--" word of a strict start ("" when none or tolerant).
// The word after --trigger or --open-route is their value, never an option.
std::string unknown_option(const std::vector<std::string>& args);

// The --help text (one screen) and the --version text (version, build).
std::string help_text();
std::string version_text();

// Acceptance-test mode: with --uat and no non-empty RONAVI_DATA_DIR, points
// RONAVI_DATA_DIR (inherited by children) at paths::uat_data_dir().
void apply_uat(const Command& cmd);

// Fake-account seeding (RONAVI_FAKE_LOGIN exactly "1"): uid UAT_FAKE in
// the configuration and a placeholder password under service RonaviUAT.
// Never throws.
void seed_fake_account(const platform::Ports& ports);

// The keep-online run with its trigger; the process's exit status.
int run_ensure(const std::string& trigger, const platform::Ports& ports);

// Dispatches the command line over `ports` (the process passes
// platform::system_ports()); returns the exit status. `window_factory` makes
// the GUI's window (empty: this build has none; --no-window needs none).
int main(const std::vector<std::string>& args, const platform::Ports& ports,
         const app::WindowFactory& window_factory = {});

}  // namespace ronavi::app::entry
