#pragma once
// The keep-online run: the silent body of `ronavi --ensure`.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/detect.h"
#include "core/drcom.h"
#include "core/loginretry.h"
#include "core/runstate.h"
#include "base/json.h"

namespace ronavi::platform {
class Clock;
struct Ports;
}  // namespace ronavi::platform

namespace ronavi::ensure {

constexpr int CREDS_MISSING_NOTIFY_DAYS = 2;
constexpr int VACATION_AUTO_DAYS = 3;

// Arguments of the notification decision applied after a run.
struct NotifyFacts {
  bool connected = false;
  std::optional<drcom::Verdict> outcome;   // rejected, unexpected or none (unreachable)
  std::optional<std::string> reason_text;  // the day-log failure text
  bool vacation = false;
  bool attended = false;
  int tries = 0;
};

// Everything the run does to the world outside its own files. The real
// wiring is system_deps(); tests replace single members.
struct Deps {
  explicit Deps(const platform::Clock& c) : clock(c) {}
  const platform::Clock& clock;
  std::function<Json()> load_config;
  std::function<std::optional<std::string>(const std::string& uid)> get_password;
  std::function<detect::ProbeResult(const Json& cfg)> probe;
  std::function<void(const Json& cfg)> wait_for_gate;
  std::function<std::optional<std::string>(const Json& cfg)> chkstatus_uid;
  // The budgeted retry loop around one portal login (stops on a rejection
  // before the opening anchor).
  std::function<loginretry::RetryOutcome(const Json& cfg, const std::string& uid, const std::string& password)>
      login_loop;
  std::function<std::optional<std::string>()> current_ssid;
  // Joins a WiFi network; false when it could not.
  std::function<bool(const std::string& ssid)> wifi_connect;
  // The main scheduled task is registered and its program exists.
  std::function<bool()> main_task_in_place;
  std::function<void(const Json& cfg)> task_lost_notice;
  // Decides the notice, merges its changes into `state`, sends at most one toast.
  std::function<void(const Json& cfg, RunState& state, const NotifyFacts& facts)> apply_notify;
  std::function<void(const std::string& title, const std::string& body, const std::string& launch)> send_toast;
};

Deps system_deps(const platform::Ports& ports);

// One keep-online run. Returns 0 when the body completed; an error of the
// body propagates after the closing log line and the heartbeat. The
// "network" trigger is the reconnect-only pass: it logs in when the portal
// answers and this machine's session is gone (or another account's), and
// otherwise changes nothing (no fallback network, no unreachable record, no
// notice); a login it makes, and a rejection, are handled as in any run.
int run(const std::string& trigger, Deps& deps);

// How one run ended; the word goes into the run's closing log line.
enum class RunOutcome {
  master_off,
  no_creds,
  silent,
  online,
  settled,
  settled_skip,
  before_anchor,
  throttled,
  rejected,
  unexpected,
  unreachable,
  aborted,
};
const char* to_text(RunOutcome o);

// The body alone: (outcome, tries).
std::pair<RunOutcome, int> run_body(const std::string& trigger, Deps& deps);

// Settles today for a login made in the window, unless already settled.
void settle_from_gui(const Json& cfg, const std::string& uid, int tries, Deps& deps);

// The failure data of a failed login's day-log line.
Json fail_data(const std::optional<std::string>& kind, const drcom::LoginResult& verdict, int tries,
               const std::optional<std::string>& ssid);

}  // namespace ronavi::ensure
