#pragma once
// The bridge's insides, shared by the page methods (api.cpp), the login and
// diagnosis flows and the tests. One object per GUI process; every member
// may be called from any thread.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/api.h"
#include "platform/ports.h"
#include "core/detect.h"
#include "core/drcom.h"
#include "core/loginretry.h"
#include "core/wifictl.h"

namespace ronavi::app {

inline constexpr double RISK_WINDOW_S = 30.0;
inline constexpr double TASK_PATROL_INTERVAL_S = 60.0;
inline constexpr double STARTUP_RECONCILE_DELAY_S = 1.5;
inline constexpr int LOGOUT_FLIP_POLLS = 12;
inline constexpr double LOGOUT_FLIP_POLL_S = 1.0;

struct RonaviApi::Impl : std::enable_shared_from_this<RonaviApi::Impl> {
  Impl(const platform::Ports& p, ApiOptions o);

  const platform::Ports ports;
  const ApiOptions options;
  double now() const;

  // --- events ---
  void set_sink(EventSink s);
  void emit(const std::string& type, const Json& payload);
  void progress(const Json& fields);  // login:progress
  void diag_progress(int step, const std::string& key, const std::string& state, const std::string& detail);
  void attach(std::shared_ptr<WindowControl> w);
  std::shared_ptr<WindowControl> window() const;

  // --- portal and network ---
  // uid non-empty and a password stored for it.
  bool configured(const Json& cfg) const;
  detect::ProbeResult probe(const Json& cfg) const;
  detect::HttpProbeResult http_probe(const Json& cfg) const;
  std::optional<std::string> online_uid(const Json& cfg) const;

  // The login flow's portal steps.
  loginretry::RetryOutcome attempt_login(const Json& cfg, const std::string& uid, const std::string& password,
                                         const std::string& op);
  loginretry::RetryOutcome verify_login_once(const Json& cfg, const std::string& uid, const std::string& password,
                                             const std::string& op);
  bool restore_network(const Json& cfg, const std::string& old_uid, const std::string& uid,
                       const std::optional<std::string>& old_pw);
  struct Stored {
    std::optional<Json> cfg;  // the saved configuration; none when the vault refused
    bool task_ok = false;
  };
  Stored store_credential(const Json& cfg, const std::string& uid, const std::string& op, const std::string& password,
                          bool verified);
  // (logout endpoint used or none, the session flipped)
  std::pair<std::optional<std::string>, bool> logout_and_wait_flip(const Json& cfg);
  // The user's "stop waiting" for the login in flight: honoured between
  // portal requests (a request on the wire finishes), and never after the
  // portal accepted a password, so a stop leaves nothing half-stored.
  void cancel_login() { login_cancelled_ = true; }
  bool login_cancelled() const { return login_cancelled_; }
  void begin_login() { login_cancelled_ = false; }

  // Settles today for a login made here (nothing when already settled).
  void settle(const Json& cfg, const std::string& uid, int tries);

  // --- scheduled tasks ---
  void report_task_state(bool ok, const Json* cfg = nullptr);
  bool reconcile_and_report(const Json& saved);
  void watch_risk_window(const Json& cfg, double delay = RISK_WINDOW_S);
  void task_patrol_beat();
  void task_patrol_loop(const std::atomic<bool>& stop, double interval = TASK_PATROL_INTERVAL_S);
  void startup_reconcile();

  void spawn(const std::string& name, std::function<void()> body);

 private:
  // One login request to the portal of `cfg`.
  drcom::LoginResult login_once(const Json& cfg, const std::string& uid, const std::string& password,
                                const std::string& op) const;
  // Sleeps like the sleeper but returns early once the login was cancelled
  // (a 30-second throttle wait is not waited out).
  void login_pause(double seconds);
  void risk_recheck(const Json& cfg);
  bool heartbeat_lost() const;

  mutable std::mutex mu_;
  EventSink sink_;
  std::shared_ptr<WindowControl> window_;
  mutable std::mutex task_mu_;  // the compare-and-set of the presence report
  std::optional<bool> last_task_ok_;
  std::atomic<bool> login_cancelled_{false};
};

using Bridge = RonaviApi::Impl;

}  // namespace ronavi::app
