#pragma once
// Notices on the user's desktop: the notification policy of the keep-online
// run with its cooldown ledger, toast delivery and its log lines, the
// program's own notices about its scheduled tasks, and the per-user
// registration (URL protocol, app identity, shortcut identity) toasts rely on.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/drcom.h"
#include "core/runstate.h"

namespace ronavi::platform {
struct Ports;
}

namespace ronavi::notify {

// --- identity, launch URIs and routes -------------------------------------

extern const char* const AUMID;             // "Ronavi.Ronavi"
extern const char* const GUI_WINDOW_TITLE;  // "若纳 / Ronavi"
extern const char* const DISPLAY_NAME;      // "若纳"
extern const char* const ICON_FILE;         // "ronavi-icon-256.png"
extern const char* const LAUNCH_MAIN;       // "ronavi://main"
extern const char* const LAUNCH_CREDS;
extern const char* const LAUNCH_SETTINGS;
extern const char* const LAUNCH_FORM;
extern const char* const LAUNCH_STATUS;
extern const char* const LAUNCH_SUCCESS;
extern const char* const LAUNCH_FEEDBACK;
// "v-form", "v-status", "v-success", "v-feedback"
const std::vector<std::string>& OPEN_ROUTES();

constexpr double FAILED_WAIT_S = 0.5;
constexpr double BALLOON_DWELL_S = 6;
constexpr double COOLDOWN_S = 1800;

// Every function that shows, asks or registers something takes the
// platform's ports (toaster, registration, clock).

// --- notification policy of the keep-online run ----------------------------

extern const char* const SUCCESS;      // "success"
extern const char* const FAILED;       // "fail_cred"
extern const char* const NET_FAIL;     // "fail_net"
extern const char* const MAINTENANCE;  // "maintenance"
extern const char* const TASK_LOST;    // "task_lost"

struct Decision {
  std::optional<std::string> kind;            // the notice to give, or none
  std::optional<ensure::NetState> net_state;  // none: the state is left as it is
  Json sent = Json::object();                 // with net_state: the ledger to store
};

// True when `kind` may be notified now; then records {date, ts} in `ledger`
// (an object; anything else is replaced by one).
bool cooldown_gate(const std::string& kind, Json& ledger, const std::string& today, double now);

// Pure: changes none of its inputs. `outcome` is rejected, unexpected or
// nullopt (portal unreachable); `sent` is the state's notify_sent (any JSON).
Decision decide_notify(bool connected, const std::optional<drcom::Verdict>& outcome, bool before_anchor,
                       long long maintenance_streak, const Json& sent, const std::string& today, double now,
                       bool vacation);

// The run's `_apply_notify`: decides, writes the decision into `state` (the
// caller saves it) and shows at most one toast.
void apply_notify(const platform::Ports& ports, const Json& cfg, ensure::RunState& state, bool connected,
                  const std::optional<drcom::Verdict>& outcome = std::nullopt,
                  const std::optional<std::string>& reason_text = std::nullopt, bool vacation = false,
                  bool attended = false, long long tries = 0);

// --- toast delivery --------------------------------------------------------

// Shows a notice through the platform's channels and logs what each did:
// true = shown, false = known failure (a balloon shown in its place counts as
// one), nullopt = handed to a helper program, display unconfirmed. Never throws.
std::optional<bool> send(const platform::Ports& ports, const std::string& title, const std::string& message,
                         const std::string& launch = LAUNCH_MAIN);
std::optional<bool> send_test(const platform::Ports& ports);
// GUI window shown, not minimised, session not locked; false on any doubt.
bool gui_window_present(const platform::Ports& ports);

// --- direct notices about the scheduled tasks -------------------------------

// `cfg`: the configuration when the caller holds one (else it is loaded).
void task_blocked(const platform::Ports& ports, const Json* cfg = nullptr);
void task_linger(const platform::Ports& ports, const Json* cfg = nullptr);
void task_lost(const platform::Ports& ports);
// Empties the in-process ledger (tests).
void reset_direct_ledger();

// --- registration ----------------------------------------------------------

bool register_protocol(const platform::Ports& ports);
bool protocol_registered(const platform::Ports& ports);
bool register_aumid(const platform::Ports& ports);
bool aumid_registered(const platform::Ports& ports);
bool ensure_shortcut_aumid(const platform::Ports& ports);
// "file:///" + the path with forward slashes, percent-encoded as UTF-8.
std::string file_uri(const std::string& path);

}  // namespace ronavi::notify
