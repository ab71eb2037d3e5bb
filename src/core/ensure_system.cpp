// The keep-online run's real collaborators.

#include "core/config.h"
#include "core/detect.h"
#include "core/ensure.h"
#include "core/loginretry.h"
#include "core/notify.h"
#include "core/runstate.h"
#include "core/scheduler.h"
#include "core/vault.h"
#include "core/wifictl.h"
#include "platform/ports.h"

namespace ronavi::ensure {

Deps system_deps(const platform::Ports& ports) {
  // The lambdas keep a copy of the references: `ports` itself may be a temporary.
  const platform::Ports p = ports;
  Deps d{p.clock};
  d.load_config = [] { return config::load(); };
  d.get_password = [p](const std::string& uid) { return vault::get_password(p, uid); };
  d.probe = [p](const Json& cfg) { return detect::probe(p, cfg); };
  d.wait_for_gate = [p](const Json& cfg) {
    detect::wait_for_gate(p, {}, detect::GATE_TIMEOUT, detect::GATE_INTERVAL, cfg);
  };
  d.chkstatus_uid = [p](const Json& cfg) {
    return drcom::chkstatus_uid(p, detect::base_url(cfg), drcom::CHKSTATUS_TIMEOUT);
  };
  d.login_loop = [p](const Json& cfg, const std::string& uid, const std::string& password) {
    std::string base = detect::base_url(cfg);
    std::string op = config::operator_of(cfg);
    loginretry::RetryBudget budget = loginretry::retry_budget(cfg);
    loginretry::RetryHooks hooks;
    hooks.stop_on_rejected = [&p] { return before_anchor(p.clock.now()); };
    return loginretry::login_retry_loop(
        p.sleeper, [&] { return drcom::login_ex(p, base, uid, password, op, drcom::LOGIN_TIMEOUT); }, budget.attempts,
        budget.interval, hooks);
  };
  d.current_ssid = [p] { return wifictl::current_ssid(p); };
  d.wifi_connect = [p](const std::string& ssid) {
    try {
      return wifictl::connect(p, ssid);
    } catch (const wifictl::WifiConnectError&) {
      return false;  // no way to start the switch: the portal stays unreachable
    }
  };
  d.main_task_in_place = [p] { return scheduler::task_in_place(p, scheduler::TASK_MAIN); };
  d.task_lost_notice = [p](const Json&) { notify::task_lost(p); };
  d.apply_notify = [p](const Json& cfg, RunState& state, const NotifyFacts& f) {
    notify::apply_notify(p, cfg, state, f.connected, f.outcome, f.reason_text, f.vacation, f.attended, f.tries);
  };
  d.send_toast = [p](const std::string& title, const std::string& body, const std::string& launch) {
    notify::send(p, title, body, launch);
  };
  return d;
}

}  // namespace ronavi::ensure
