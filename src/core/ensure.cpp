#include "core/ensure.h"

#include <algorithm>
#include <limits>

#include "core/config.h"
#include "core/crashlog.h"
#include "core/logsetup.h"
#include "core/logstore.h"
#include "core/operators.h"
#include "core/runstate.h"
#include "base/timeutil.h"
#include "base/utf8.h"
#include "platform/clock.h"

namespace ronavi::ensure {
namespace {

const Logger LOG{"ronavi.core.ensure"};

struct NetResult {
  RunOutcome word;  // settled, rejected, unexpected or unreachable
  // Attempts of the login loop that settled or gave a verdict. It is 0 when a session was already
  // up, and also for unreachable, even if logins were tried.
  int tries = 0;
  std::string msg;
  // Filled for rejected and unexpected only; run_body() dereferences it in just those two cases.
  std::optional<drcom::LoginResult> verdict;
};

// Holds references, so it must not outlive the Deps it was built from. The time helpers read the
// clock on each call, so values taken before and after a long login loop can differ, even in the
// date.
struct Ctx {
  Deps& d;
  const platform::Clock& clock;
  double now() const { return clock.now(); }
  std::string today() const { return timeutil::date_str(now()); }
  std::string hhmm() const { return timeutil::format(now(), "%H:%M"); }
  // A day log that cannot be written costs the line, not the run: the
  // state and the heartbeat still settle the day.
  void day_log(const std::string& level, const std::string& text, const Json& data = nullptr) const {
    try {
      logstore::append(level, text, now(), data);
    } catch (const std::exception& e) {
      LOG.warning("ensure: 日志写盘失败,本条未记: " + utf8::sanitize(e.what()));
    }
  }
};

// A portal field as text: strings as they are, other non-null values in
// their JSON form.
std::string field_text(const Json& payload, const char* key) {
  if (!payload.is_object()) return {};
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// A stored count as the run counts; a hand-edited huge value saturates.
int count_of(long long n) {
  return static_cast<int>(std::clamp<long long>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Empty when the date does not parse. Callers also test the stored date for empty, so two empty
// strings never pass for consecutive days.
std::string yesterday_of(const std::string& today) {
  auto d = timeutil::parse_date(today);
  return d ? timeutil::to_string(timeutil::add_days(*d, -1)) : std::string();
}

LastResult last_result(const Ctx& c, int tries, ResultOutcome outcome) {
  return LastResult{c.today(), c.hhmm(), tries, outcome};
}

// Local time of day earlier than the configured "HH:MM".
bool earlier_than(const Ctx& c, const std::string& hhmm) {
  // Malformed text, including an unset trigger_time, gives false. With "07:00", 06:59 is earlier
  // and 07:00 itself is not.
  if (hhmm.size() != 5 || hhmm[2] != ':') return false;
  int h = std::atoi(hhmm.substr(0, 2).c_str()), m = std::atoi(hhmm.substr(3, 2).c_str());
  timeutil::LocalTime lt = timeutil::local(c.now());
  return lt.hour < h || (lt.hour == h && lt.minute < m);
}

detect::ProbeResult probe_with_gate(const Ctx& c, const Json& cfg) {
  detect::ProbeResult p = c.d.probe(cfg);
  if (p.state == detect::ProbeState::waiting) {
    LOG.info("ensure: 网络栈未就绪,门口等门…");
    c.d.wait_for_gate(cfg);
    p = c.d.probe(cfg);
    if (p.state == detect::ProbeState::waiting)
      p = detect::ProbeResult{detect::ProbeState::unreachable, detect::DETAIL_GATE_TIMEOUT, std::nullopt, p.server};
  }
  return p;
}

NetResult ensure_online(const Ctx& c, const Json& cfg, const std::string& uid, const std::string& password,
                        bool allow_fallback) {
  detect::ProbeResult p = probe_with_gate(c, cfg);
  if (p.state == detect::ProbeState::logged_in) {
    auto who = c.d.chkstatus_uid(cfg);
    if (who && *who != uid) {
      c.day_log("note", "线上是 " + drcom::mask_uid(*who) + "(不是配置的学号),换回自己的");
      p.state = detect::ProbeState::not_logged_in;
      p.detail = detect::DETAIL_SESSION_TAKEOVER;
    } else {
      return NetResult{RunOutcome::settled, 0, {}, std::nullopt};
    }
  }
  if (p.state == detect::ProbeState::not_logged_in) {
    loginretry::RetryOutcome o = c.d.login_loop(cfg, uid, password);
    const drcom::Verdict r = o.verdict.result;
    if (r == drcom::Verdict::success) return NetResult{RunOutcome::settled, o.attempts, {}, std::nullopt};
    if (r == drcom::Verdict::rejected || r == drcom::Verdict::unexpected)
      return NetResult{r == drcom::Verdict::rejected ? RunOutcome::rejected : RunOutcome::unexpected, o.attempts,
                       o.verdict.msg, o.verdict};
  }
  const config::Config conf = config::typed(cfg);
  if (allow_fallback && conf.wifi_fallback_enabled) {
    std::string ssid = conf.wifi_fallback_ssid.value_or("");
    if (!utf8::trim(ssid).empty()) {
      c.day_log("note", "服务器不可达,切到兜底网络 " + ssid);
      if (c.d.wifi_connect(ssid)) return ensure_online(c, cfg, uid, password, false);
    }
  }
  return NetResult{RunOutcome::unreachable, 0, {}, std::nullopt};
}

void apply_settle(const Ctx& c, const Json& cfg, RunState& state, const std::string& uid, int tries, bool attended) {
  std::string today = c.today();
  c.day_log("ok", "网络可达");
  std::string shown = uid;
  if (tries == 0) {
    if (auto who = c.d.chkstatus_uid(cfg)) {
      shown = *who;
      if (*who != uid) c.day_log("note", "线上的是 " + drcom::mask_uid(*who) + "(不是配置的学号,只记录)");
    }
  }
  c.day_log("ok", "已登录 · " + drcom::mask_uid(shown));
  if (earlier_than(c, config::typed(cfg).trigger_time))
    c.day_log("ok", "开门即试,一次登好 ✓");
  else
    c.day_log("note", "今天到这就下班啦 ☕");
  state.last_settle_date = today;
  state.maintenance_streak = 0;
  state.unreachable_streak = 0;
  state.silent = false;
  state.vacation_auto = false;
  state.last_result = last_result(c, tries, ResultOutcome::ok);
  NotifyFacts f;
  f.connected = true;
  f.attended = attended;
  f.tries = tries;
  c.d.apply_notify(cfg, state, f);
}

// True when the check changed task_lost_notify_date.
bool check_task_in_place(const Ctx& c, RunState& state, const Json& cfg, const std::string& today) {
  if (state.silent) return false;
  if (c.d.main_task_in_place()) return false;
  if (state.task_lost_notify_date == today) return false;
  state.task_lost_notify_date = today;
  if (config::typed(cfg).notifications) c.d.task_lost_notice(cfg);
  return true;
}

void persist(const Ctx& c, RunState& state, const Json& cfg) {
  save_state(state);
  if (check_task_in_place(c, state, cfg, c.today())) save_state(state);
}

void creds_missing(const Ctx& c, const Json& cfg, const std::string& uid) {
  if (uid.empty()) return;
  RunState state = load_state();
  std::string today = c.today();
  std::string last = state.creds_missing_date.value_or("");
  if (last == today) return;
  int streak = 1;
  if (!last.empty() && last == yesterday_of(today))
    streak = json::saturating_add(count_of(state.creds_missing_streak), 1);
  state.creds_missing_streak = streak;
  state.creds_missing_date = today;
  save_state(state);
  if (streak >= CREDS_MISSING_NOTIFY_DAYS) {
    std::string n = std::to_string(streak);
    c.day_log("fail", "密码好像没存上,自动登录已经停了 " + n + " 天");
    if (config::typed(cfg).notifications)
      c.d.send_toast("若纳", "密码好像没存上,自动登录已经停了 " + n + " 天了", "ronavi://v-form");
  }
}

}  // namespace

const char* to_text(RunOutcome o) {
  switch (o) {
    case RunOutcome::master_off:
      return "master_off";
    case RunOutcome::no_creds:
      return "no_creds";
    case RunOutcome::silent:
      return "silent";
    case RunOutcome::online:
      return "online";
    case RunOutcome::settled:
      return "settled";
    case RunOutcome::settled_skip:
      return "settled_skip";
    case RunOutcome::before_anchor:
      return "before_anchor";
    case RunOutcome::throttled:
      return "throttled";
    case RunOutcome::rejected:
      return "rejected";
    case RunOutcome::unexpected:
      return "unexpected";
    case RunOutcome::unreachable:
      return "unreachable";
    case RunOutcome::aborted:
      return "aborted";
  }
  return "aborted";
}

// Collects what the portal said about a failed login. Fields without a value are left out rather
// than written as null or empty.
Json fail_data(const std::optional<std::string>& kind, const drcom::LoginResult& verdict, int tries,
               const std::optional<std::string>& ssid) {
  Json d = Json::object();
  d["stage"] = "login";
  d["tries"] = tries;
  if (verdict.http) d["http"] = *verdict.http;
  // A throttled answer gets no rejection code, nor does a kind that REJ_CODE does not list.
  if (kind && *kind != "throttled") {
    auto code = drcom::REJ_CODE.find(*kind);
    if (code != drcom::REJ_CODE.end()) d["rej"] = code->second;
  }
  // Scrubbed before the cut, so a cut account number stays masked.
  std::string head = utf8::head(drcom::scrub_uids(verdict.msg), 80);
  if (!head.empty()) d["body_head"] = head;
  if (ssid && !ssid->empty()) d["ssid"] = *ssid;
  const Json& p = verdict.payload;
  auto cut = [](const std::string& t) { return utf8::head(t, drcom::PORTAL_TEXT_MAX); };
  if (std::string ss5 = field_text(p, "ss5"); !ss5.empty()) d["server_view_ip"] = cut(ss5);
  Json macs = Json::array();
  for (const char* k : {"ss1", "ss4"})
    if (std::string v = field_text(p, k); !v.empty()) macs.push_back(cut(v));
  if (!macs.empty()) d["mac_hint"] = macs;
  if (p.is_object() && p.contains("aolno") && !p["aolno"].is_null()) {
    const Json& a = p["aolno"];
    // Scalars keep their JSON type; an object or array becomes compact text, cut to the portal
    // text limit.
    d["aolno"] = a.is_structured() ? Json(cut(json::dump_compact(a))) : a;
  }
  if (std::string ub = field_text(p, "ubind"); !ub.empty()) d["ubind"] = cut(drcom::scrub_uids(ub));
  return d;
}

std::pair<RunOutcome, int> run_body(const std::string& trigger, Deps& deps) {
  Ctx c{deps, deps.clock};
  // The network pass only reconnects: it logs in when the portal answers
  // and the session is gone, and leaves no trace otherwise.
  const bool reconnect_only = trigger == "network";
  Json cfg = deps.load_config();
  const config::Config conf = config::typed(cfg);
  if (!conf.master) return {RunOutcome::master_off, 0};

  std::string uid = conf.uid;
  std::optional<std::string> password;
  if (!uid.empty()) password = deps.get_password(uid);
  if (uid.empty() || !password || password->empty()) {
    LOG.info("ensure: 未配置凭据,跳过");
    if (!reconnect_only) creds_missing(c, cfg, uid);
    return {RunOutcome::no_creds, 0};
  }

  RunState state = load_state();
  std::string today = c.today();
  if (state.creds_missing_streak != 0) {
    state.creds_missing_streak = 0;
    state.creds_missing_date.reset();
    save_state(state);
  }
  if (state.silent && state.last_unreachable_date == today && trigger != "boot" && trigger != "wake" && !reconnect_only)
    return {RunOutcome::silent, 0};

  if (!reconnect_only) logstore::cleanup_old(90, *timeutil::parse_date(today));

  NetResult net = ensure_online(c, cfg, uid, *password, !reconnect_only);
  if (reconnect_only && net.word == RunOutcome::unreachable) return {RunOutcome::unreachable, 0};
  if (reconnect_only && net.word == RunOutcome::settled && net.tries == 0) return {RunOutcome::online, 0};

  if (net.word == RunOutcome::settled) {
    if (state.last_settle_date == today) return {RunOutcome::settled_skip, net.tries};
    apply_settle(c, cfg, state, uid, net.tries, false);
    if (net.tries > 0) state.cred_verified = true;
    persist(c, state, cfg);
    return {RunOutcome::settled, net.tries};
  }

  if (ensure::before_anchor(c.now())) {
    c.day_log("note", "还没开门(06:50 前),等下一拍");
    persist(c, state, cfg);
    return {RunOutcome::before_anchor, net.tries};
  }

  if (net.word == RunOutcome::rejected || net.word == RunOutcome::unexpected) {
    const drcom::LoginResult& v = *net.verdict;
    std::optional<std::string> kind;
    if (net.word == RunOutcome::rejected) kind = drcom::classify_rejection(net.msg, v.waitsec, v.payload);
    std::string text;
    if (kind && *kind == "throttled") {
      int wait = loginretry::throttle_wait(v.waitsec);
      c.day_log("note", "服务器让等 " + std::to_string(wait) + " 秒再试(节流,非密码错)");
      state.last_result = last_result(c, net.tries, ResultOutcome::throttled);
      persist(c, state, cfg);
      return {RunOutcome::throttled, net.tries};
    }
    if (net.word == RunOutcome::rejected) {
      std::string fallback = net.msg.empty() ? "密码可能改过了" : net.msg;
      text = "登录被拒:" + drcom::rejection_text(kind, fallback);
      state.maintenance_streak = 0;
    } else {
      text = "认证服务器返回了不认识的格式";
      state.maintenance_streak = json::saturating_add(count_of(state.maintenance_streak), 1);
    }
    c.day_log("fail", text, fail_data(kind, v, net.tries, deps.current_ssid()));
    if (kind && *kind == "wrong_password") state.cred_verified = false;
    state.last_result = last_result(c, net.tries, ResultOutcome::fail);
    state.vacation_auto = false;
    NotifyFacts f;
    f.outcome = v.result;
    f.reason_text = text;
    f.vacation = conf.vacation_silence;
    deps.apply_notify(cfg, state, f);
    persist(c, state, cfg);
    return {net.word, net.tries};
  }

  // Unreachable.
  if (state.last_unreachable_date != today) {
    int streak = 1;
    std::string last = state.last_unreachable_date.value_or("");
    if (!last.empty() && last == yesterday_of(today))
      streak = json::saturating_add(count_of(state.unreachable_streak), 1);
    bool vacation_auto = streak >= VACATION_AUTO_DAYS;
    bool silent = conf.vacation_silence || vacation_auto;
    if (silent)
      c.day_log("silent", "连不上,今天先不打扰,明天再试一次");
    else
      c.day_log("fail", "连不上校园网");
    state.unreachable_streak = streak;
    state.last_unreachable_date = today;
    state.vacation_auto = vacation_auto;
    state.silent = silent;
    state.last_result = last_result(c, 0, silent ? ResultOutcome::silent : ResultOutcome::fail);
  }
  NotifyFacts f;
  f.vacation = conf.vacation_silence || state.vacation_auto;
  deps.apply_notify(cfg, state, f);
  persist(c, state, cfg);
  return {RunOutcome::unreachable, 0};
}

int run(const std::string& trigger_in, Deps& deps) {
  std::string trigger = trigger_in;
  if (trigger != "calendar" && trigger != "boot" && trigger != "wake" && trigger != "patrol" && trigger != "network")
    trigger = "calendar";
  RunOutcome outcome = RunOutcome::aborted;
  int tries = 0;
  bool closed = false;
  auto close = [&] {
    if (closed) return;
    closed = true;
    LOG.info("ensure: trigger=" + trigger + " outcome=" + to_text(outcome) + " tries=" + std::to_string(tries));
    write_heartbeat(deps.clock);
  };
  // No catch here: an error nobody catches reaches the crash handler with
  // the stack of its throw, and the handler closes the run. A caller that
  // catches gets the run closed while the error passes through.
  struct Closer {
    decltype(close)& fn;
    int uncaught = std::uncaught_exceptions();
    ~Closer() {
      crashlog::set_last_words({});
      if (std::uncaught_exceptions() > uncaught) fn();
    }
  } closer{close};
  crashlog::set_last_words([&close] { close(); });
  std::tie(outcome, tries) = run_body(trigger, deps);
  crashlog::set_last_words({});
  close();
  return 0;
}

void settle_from_gui(const Json& cfg, const std::string& uid, int tries, Deps& deps) {
  Ctx c{deps, deps.clock};
  RunState state = load_state();
  if (state.last_settle_date == c.today()) return;
  apply_settle(c, cfg, state, uid, tries, true);
  save_state(state);
}

}  // namespace ronavi::ensure
