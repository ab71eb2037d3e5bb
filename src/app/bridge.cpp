#include "app/bridge.h"

#include <algorithm>

#include "core/config.h"
#include "core/crashlog.h"
#include "core/ensure.h"
#include "core/logsetup.h"
#include "core/notify.h"
#include "core/operators.h"
#include "core/runstate.h"
#include "core/selfheal.h"
#include "base/pyrepr.h"
#include "core/vault.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/http.h"
#include "platform/sysinfo.h"
#include "platform/wlan.h"

namespace ronavi::app {
namespace {

const Logger LOG{"ronavi.app.api"};
const Logger GUI_LOG{"ronavi.app.gui"};

std::string list_text(const std::vector<std::string>& names) {
  Json a = Json::array();
  for (const auto& n : names) a.push_back(n);
  return pyrepr::value(a);
}

}  // namespace

// --- ports ------------------------------------------------------------------------

Bridge::Impl(const platform::Ports& p, ApiOptions o) : ports(p), options(std::move(o)) {}

double Bridge::now() const { return ports.clock.now(); }

void Bridge::spawn(const std::string& name, std::function<void()> body) {
  // The thread holds the bridge, so a bridge dropped meanwhile stays valid.
  auto self = shared_from_this();
  auto run = [self, body = std::move(body)] { body(); };
  if (options.spawn) {
    options.spawn(name, run);
    return;
  }
  try {
    crashlog::spawn(name, run).detach();
  } catch (const std::exception& e) {
    LOG.warning("api: 后台线程起不来(" + name + "): " + e.what());
  }
}

// --- events -----------------------------------------------------------------------

void Bridge::set_sink(EventSink s) {
  std::lock_guard lock(mu_);
  sink_ = std::move(s);
}

void Bridge::emit(const std::string& type, const Json& payload) {
  EventSink s;
  {
    // The sink is copied under the lock but called after its release. A sink may then call
    // set_sink or window without deadlocking on mu_, at the price that a sink just replaced can
    // still receive one event already on its way.
    std::lock_guard lock(mu_);
    s = sink_;
  }
  if (!s) return;
  // A sink that throws costs only its event; the login or diagnosis that sent it carries on.
  try {
    s(type, payload);
  } catch (const std::exception& e) {
    LOG.warning(std::string("api: 事件推送失败(") + e.what() + ")");
  } catch (...) {
    LOG.warning("api: 事件推送失败(unknown)");
  }
}

void Bridge::progress(const Json& fields) { emit("login:progress", fields); }

void Bridge::diag_progress(int step, const std::string& key, const std::string& state, const std::string& detail) {
  emit("diag:progress", Json{{"step", step}, {"key", key}, {"state", state}, {"detail", detail}});
}

void Bridge::attach(std::shared_ptr<WindowControl> w) {
  std::lock_guard lock(mu_);
  window_ = std::move(w);
}

// Returns a shared owner, so the window stays valid for the caller even if attach replaces it
// meanwhile.
std::shared_ptr<WindowControl> Bridge::window() const {
  std::lock_guard lock(mu_);
  return window_;
}

// --- portal and network ------------------------------------------------------------

bool Bridge::configured(const Json& cfg) const {
  std::string uid = config::typed(cfg).uid;
  return !uid.empty() && vault::has_password(ports, uid);
}

detect::ProbeResult Bridge::probe(const Json& cfg) const { return detect::probe(ports, cfg); }

detect::HttpProbeResult Bridge::http_probe(const Json& cfg) const {
  return detect::http_probe(ports, {}, detect::PROBE_TIMEOUT, cfg);
}

std::optional<std::string> Bridge::online_uid(const Json& cfg) const {
  return drcom::chkstatus_uid(ports, detect::base_url(cfg), drcom::CHKSTATUS_TIMEOUT);
}

drcom::LoginResult Bridge::login_once(const Json& cfg, const std::string& uid, const std::string& password,
                                      const std::string& op) const {
  return drcom::login_ex(ports, detect::base_url(cfg), uid, password, op, drcom::LOGIN_TIMEOUT);
}

loginretry::RetryOutcome Bridge::attempt_login(const Json& cfg, const std::string& uid, const std::string& password,
                                               const std::string& op) {
  loginretry::RetryBudget budget = loginretry::retry_budget(cfg);
  loginretry::RetryHooks hooks;
  hooks.stop_on_rejected = [this] { return ensure::before_anchor(now()); };
  hooks.on_attempt = [this](int attempt, int attempts) {
    progress(Json{{"phase", "requesting"}, {"attempt", attempt}, {"attempts", attempts}});
  };
  hooks.on_throttled = [this](int wait, int attempt, int attempts) {
    progress(Json{{"phase", "throttled"}, {"waitsec", wait}, {"attempt", attempt}, {"attempts", attempts}});
  };
  hooks.on_retrying = [this](int attempt, int attempts) {
    progress(Json{{"phase", "retrying"}, {"attempt", attempt}, {"attempts", attempts}});
  };
  hooks.stop = [this] { return login_cancelled(); };
  struct Pausing : platform::Sleeper {
    Bridge& b;
    explicit Pausing(Bridge& br) : b(br) {}
    void sleep(double seconds) override { b.login_pause(seconds); }
  } pausing{*this};
  return loginretry::login_retry_loop(
      pausing, [&] { return login_once(cfg, uid, password, op); }, budget.attempts, budget.interval, hooks);
}

void Bridge::login_pause(double seconds) { ports.sleeper.sleep_unless(seconds, login_cancelled_); }

loginretry::RetryOutcome Bridge::verify_login_once(const Json& cfg, const std::string& uid, const std::string& password,
                                                   const std::string& op) {
  return loginretry::login_once_with_throttle_makeup(
      ports.sleeper, [&] { return login_once(cfg, uid, password, op); },
      [this](int wait) {
        progress(Json{{"phase", "throttled"}, {"waitsec", wait}});
      },
      2);
}

bool Bridge::restore_network(const Json& cfg, const std::string& old_uid, const std::string& uid,
                             const std::optional<std::string>& old_pw) {
  if (!old_pw) return false;
  const std::string& who = old_uid.empty() ? uid : old_uid;
  std::string op = config::operator_of(cfg);
  auto o = loginretry::login_once_with_throttle_makeup(
      ports.sleeper, [&] { return login_once(cfg, who, *old_pw, op); }, {}, 2);
  return o.verdict.result == drcom::Verdict::success;
}

Bridge::Stored Bridge::store_credential(const Json& cfg, const std::string& uid, const std::string& op,
                                        const std::string& password, bool verified) {
  std::string current = config::typed(cfg).uid;
  try {
    if (!current.empty() && current != uid)
      vault::rekey(ports, current, uid, password);
    else
      vault::set_password(ports, uid, password);
  } catch (const vault::VaultError& e) {
    LOG.warning(std::string("api.login: 凭据存储失败: ") + e.what());
    return {};
  }
  Json next = cfg;
  next["uid"] = uid;
  next["operator"] = op;
  Json saved = config::save(next);
  ensure::RunState state = ensure::load_state();
  state.cred_verified = verified;
  ensure::save_state(state);
  bool task_ok = reconcile_and_report(saved);
  return {saved, task_ok};
}

std::pair<std::optional<std::string>, bool> Bridge::logout_and_wait_flip(const Json& cfg) {
  std::string base = detect::base_url(cfg);
  std::optional<std::string> html = detect::portal_html(ports, cfg, detect::PROBE_TIMEOUT);
  std::optional<std::string> ep;
  if (html) ep = drcom::logout(ports, *html, base, drcom::LOGOUT_TIMEOUT);
  if (!ep) return {std::nullopt, false};
  for (int i = 0; i < LOGOUT_FLIP_POLLS; ++i) {
    ports.sleeper.sleep(LOGOUT_FLIP_POLL_S);
    if (http_probe(cfg).state != detect::ProbeState::logged_in) return {ep, true};
  }
  return {ep, false};
}

void Bridge::settle(const Json& cfg, const std::string& uid, int tries) {
  ensure::Deps d = ensure::system_deps(ports);
  d.chkstatus_uid = [this](const Json& c) { return online_uid(c); };
  ensure::settle_from_gui(cfg, uid, tries, d);
}

// --- scheduled tasks ---------------------------------------------------------------

void Bridge::report_task_state(bool ok, const Json* cfg) {
  // Compare, set and emit under one lock: one change, one event, in order.
  std::lock_guard lock(task_mu_);
  if (last_task_ok_ == ok) return;
  last_task_ok_ = ok;
  Json c = Json::object();
  if (cfg) {
    c = *cfg;
  } else {
    try {
      c = config::load();
    } catch (...) {
      c = Json::object();
    }
  }
  emit("schedule:changed",
       Json{{"master", config::typed(c).master}, {"trigger_time", config::typed(c).trigger_time}, {"task_ok", ok}});
}

bool Bridge::reconcile_and_report(const Json& saved) {
  bool master = config::typed(saved).master;
  bool misaligned = false, changed = false;
  if (master && !configured(saved)) {
    LOG.info("api: 首装未完成,暂不建任务(等 login 存凭据后再对齐)");
  } else {
    try {
      selfheal::ReconcileResult r = selfheal::reconcile(ports, saved);
      misaligned = r.misaligned;
      changed = r.changed;
    } catch (const std::exception& e) {
      LOG.exception("api: selfheal 对齐失败", crashlog::format_trace(e));
      misaligned = master;
    }
    if (misaligned) {
      if (master)
        notify::task_blocked(ports, &saved);
      else
        notify::task_linger(ports, &saved);
    }
  }
  report_task_state(!misaligned, &saved);
  if (changed && !misaligned) watch_risk_window(saved);
  return !misaligned;
}

void Bridge::watch_risk_window(const Json& cfg, double delay) {
  spawn("ronavi-risk-window", [this, cfg, delay] {
    if (delay > 0) ports.sleeper.sleep(delay);
    risk_recheck(cfg);
  });
}

void Bridge::risk_recheck(const Json& cfg) {
  std::vector<std::string> absent;
  try {
    absent = selfheal::absent_tasks(ports, cfg);
  } catch (...) {
    LOG.warning("api: 风险窗复测查询失败(只读,不动作)");
    return;
  }
  if (absent.empty()) return;
  LOG.warning("api: 风险窗复测发现任务又不在岗: " + list_text(absent));
  notify::task_lost(ports);
  report_task_state(false, &cfg);
}

bool Bridge::heartbeat_lost() const { return ensure::runs_lost(ports.clock); }

void Bridge::task_patrol_beat() {
  Json cfg;
  try {
    cfg = config::load();
  } catch (...) {
    return;
  }
  if (!config::typed(cfg).master || !configured(cfg)) return;
  std::vector<std::string> absent;
  try {
    absent = selfheal::absent_tasks(ports, cfg);
  } catch (...) {
    LOG.warning("api: 巡检查询失败(只读,不动作)");
    return;
  }
  bool lost = heartbeat_lost();
  if (!absent.empty() || lost) {
    LOG.warning("api: 巡检发现任务不在岗: " + (absent.empty() ? std::string("—") : list_text(absent)) + "(心跳" +
                (lost ? "停摆" : "正常") + ")");
    notify::task_lost(ports);
  }
  report_task_state(absent.empty() && !lost, &cfg);
}

void Bridge::task_patrol_loop(const std::atomic<bool>& stop, double interval) {
  // The wait is cut into short sleeps so that a stop is seen within a second.
  constexpr double STEP = 1.0;
  while (!stop.load()) {
    double left = interval;
    while (left > 0 && !stop.load()) {
      double s = std::min(STEP, left);
      ports.sleeper.sleep(s);
      left -= s;
    }
    if (stop.load()) break;
    try {
      task_patrol_beat();
    } catch (const std::exception& e) {
      LOG.exception("api: 巡检拍异常(继续)", crashlog::format_trace(e));
    } catch (...) {
      LOG.warning("api: 巡检拍异常(继续)");
    }
  }
}

void Bridge::startup_reconcile() {
  ports.sleeper.sleep(STARTUP_RECONCILE_DELAY_S);
  Json cfg = config::load();
  if (!configured(cfg)) return;
  selfheal::ReconcileResult r;
  try {
    r = selfheal::reconcile(ports, cfg);
  } catch (const std::exception& e) {
    GUI_LOG.exception("gui: 启动对齐失败", crashlog::format_trace(e));
    return;
  }
  if (r.misaligned && config::typed(cfg).master) notify::task_blocked(ports, &cfg);
  report_task_state(!r.misaligned, &cfg);
}

}  // namespace ronavi::app
