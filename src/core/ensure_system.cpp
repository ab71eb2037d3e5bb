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

namespace ronavi::ensure {
Deps system_deps() {
  Deps d;
  d.load_config = [] { return config::load(); };
  d.get_password = [](const std::string& uid) { return vault::get_password(uid); };
  d.probe = [](const Json& cfg) { return detect::probe(cfg); };
  d.wait_for_gate = [](const Json& cfg) {
    detect::wait_for_gate({}, detect::GATE_TIMEOUT, detect::GATE_INTERVAL, cfg);
  };
  d.chkstatus_uid = [](const Json& cfg) { return drcom::chkstatus_uid(detect::base_url(cfg)); };
  d.login_loop = [](const Json& cfg, const std::string& uid, const std::string& password) {
    std::string base = detect::base_url(cfg);
    std::string op = config::operator_of(cfg);
    loginretry::RetryBudget budget = loginretry::retry_budget(cfg);
    loginretry::RetryHooks hooks;
    hooks.stop_on_rejected = [] { return before_anchor(); };
    return loginretry::login_retry_loop([&] { return drcom::login_ex(base, uid, password, op); }, budget.attempts,
                                        budget.interval, hooks);
  };
  d.current_ssid = [] { return wifictl::current_ssid(); };
  d.wifi_connect = [](const std::string& ssid) {
    try {
      return wifictl::connect(ssid);
    } catch (const wifictl::WifiConnectError&) {
      return false;  // no way to start the switch: the portal stays unreachable
    }
  };
  d.main_task_in_place = [] { return scheduler::task_in_place(scheduler::TASK_MAIN); };
  d.task_lost_notice = [](const Json&) { notify::task_lost(); };
  d.apply_notify = [](const Json& cfg, RunState& state, const NotifyFacts& f) {
    notify::apply_notify(cfg, state, f.connected, f.outcome, f.reason_text, f.vacation, f.attended, f.tries);
  };
  d.send_toast = [](const std::string& title, const std::string& body, const std::string& launch) {
    notify::send(title, body, launch);
  };
  return d;
}

}  // namespace ronavi::ensure
