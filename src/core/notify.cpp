#include "core/notify.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/config.h"
#include "core/logsetup.h"
#include "core/operators.h"
#include "core/paths.h"
#include "base/files.h"
#include "base/fs.h"
#include "base/timeutil.h"
#include "base/url.h"
#include "base/utf8.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/ports.h"
#include "platform/registration.h"
#include "platform/toaster.h"
#include "platform/wording.h"

namespace ronavi::notify {

const char* const AUMID = "Ronavi.Ronavi";
const char* const GUI_WINDOW_TITLE = "若纳 / Ronavi";
const char* const DISPLAY_NAME = "若纳";
const char* const ICON_FILE = "ronavi-icon-256.png";
const char* const LAUNCH_MAIN = "ronavi://main";
const char* const LAUNCH_CREDS = "ronavi://creds";
const char* const LAUNCH_SETTINGS = "ronavi://settings";
const char* const LAUNCH_FORM = "ronavi://v-form";
const char* const LAUNCH_STATUS = "ronavi://v-status";
const char* const LAUNCH_SUCCESS = "ronavi://v-success";
const char* const LAUNCH_FEEDBACK = "ronavi://v-feedback";

const char* const SUCCESS = "success";
const char* const FAILED = "fail_cred";
const char* const NET_FAIL = "fail_net";
const char* const MAINTENANCE = "maintenance";
const char* const TASK_LOST = "task_lost";

const std::vector<std::string>& OPEN_ROUTES() {
  static const std::vector<std::string> routes{"v-form", "v-status", "v-success", "v-feedback"};
  return routes;
}

namespace {

namespace fs = std::filesystem;

const Logger log{"ronavi.core.notify"};

bool exists(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::exists(files::u8path(p), ec);
}

// --- the run's toast texts ---------------------------------------------------

const char* const TITLE_SUCCESS = "若纳已自动登录成功 ✓";
const char* const TITLE_FAIL_CRED = "自动登录没成功";
const char* const TITLE_FAIL_NET = "连不上校园网";
const char* const BODY_FAIL_NET = "今天没登上 — 够不着学校服务器,连上校园网后若纳自动接着办";
const char* const TITLE_MAINTENANCE = "若纳一直登不上";
const char* const BODY_MAINTENANCE = "点开看看";

// --- direct notices ------------------------------------------------------------

const char* const DIRECT_TITLE = "若纳";
const char* const MSG_TASK_LINGER = "没关干净:定时任务还在,明早还会自动登录。点开设置,把开关再关一次试试。";
const char* const MSG_TASK_LOST = "定时任务不见了,自动登录可能已经停了。点开设置,按「点此重建」就好。";

// Held over both the check and the stamp in direct_gate, so two threads cannot both be let through
// for one kind.
std::mutex g_direct_mu;
Json& direct_ledger() {
  static Json* ledger = new Json(Json::object());  // lives as long as the process
  return *ledger;
}

bool direct_gate(const platform::Ports& ports, const std::string& kind) {
  std::lock_guard lock(g_direct_mu);
  double now = ports.clock.now();
  return cooldown_gate(kind, direct_ledger(), timeutil::date_str(now), now);
}

bool switch_on(const Json& cfg) { return config::typed(cfg).notifications; }

bool switch_on_loading(const Json* cfg) {
  // A caller that already holds the settings passes them in; null makes this load them.
  if (cfg) return switch_on(*cfg);
  try {
    return switch_on(config::load());
  } catch (...) {
    return true;  // guidance is not lost because the settings cannot be read
  }
}

// --- delivery ------------------------------------------------------------------

std::string helper_output(const std::string& text) { return utf8::trim(utf8::sanitize(text)); }

// The log lines of one attempt; `next` is the attempt that followed it, if any.
void log_attempt(const platform::Attempt& a, const platform::Attempt* next) {
  using platform::Channel;
  using O = platform::Outcome;
  switch (a.channel) {
    case Channel::service:
      if (a.outcome == O::unanswered)
        log.warning("notify: 通知服务 2 秒内没回应 Notify,按已送达处理(不再用 notify-send 重发)");
      else if (a.outcome == O::refused)
        // The helper would meet the same refusal under the same identity.
        log.warning("notify: Toast Failed 事件 — 平台拒绝/静默丢弃,降级托盘气泡");
      else if (a.outcome != O::shown)
        log.info("notify: " + a.via + " 主通道失败,降级 " + (next ? next->via : "") + ": " + a.detail);
      return;
    case Channel::helper:
      if (a.outcome == O::exited)
        log.warning("notify: 发送失败(rc=" + std::to_string(a.exit_code) +
                    "): " + utf8::head(helper_output(a.detail), 120));
      else if (a.outcome != O::handed_over)
        log.warning("notify: 发送异常: " + helper_output(a.detail));
      return;
    case Channel::balloon:
      if (a.outcome == O::no_window)
        log.warning("notify: 托盘气泡宿主窗口创建失败");
      else if (a.outcome == O::no_icon)
        log.warning("notify: Shell_NotifyIcon(气泡)失败");
      else if (a.outcome != O::shown)
        log.warning("notify: 托盘气泡异常: " + a.detail);
      return;
  }
}

void log_delivery(const platform::Delivery& d, const platform::Notice& n) {
  if (d.disabled_by) log.warning("notify: 系统侧通知设置=" + *d.disabled_by + "(勿扰/被禁?),横幅可能不显示");
  bool balloon_tried = false;
  for (size_t i = 0; i < d.attempts.size(); ++i) {
    log_attempt(d.attempts[i], i + 1 < d.attempts.size() ? &d.attempts[i + 1] : nullptr);
    balloon_tried = balloon_tried || d.attempts[i].channel == platform::Channel::balloon;
  }
  // No channel reached the desktop and no balloon was left to try: the
  // notice is at least kept here.
  if (!d.delivered_by && !balloon_tried)
    log.warning(drcom::scrub_uids("notify: 通知没能送到桌面,只记在日志里: " + n.title + " / " + n.message));
}

}  // namespace

// --- policy ----------------------------------------------------------------------

bool cooldown_gate(const std::string& kind, Json& ledger, const std::string& today, double now) {
  // A damaged ledger counts as empty, so the notice goes through. In general a kind passes once
  // per date and not within COOLDOWN_S of its last stamp.
  if (!ledger.is_object()) ledger = Json::object();
  Json rec = Json::object();
  if (auto it = ledger.find(kind); it != ledger.end() && it->is_object()) rec = *it;
  if (auto d = rec.find("date"); d != rec.end() && d->is_string() && d->get<std::string>() == today) return false;
  // 0 stands for no earlier notice. After a stamp at 23:50, a call at 00:10 has a new date but
  // only 1200 seconds behind it and is refused; from 00:20 on it passes.
  double ts = 0;
  if (auto t = rec.find("ts"); t != rec.end() && t->is_number()) ts = t->get<double>();
  // Also across midnight. A stamp ahead of now (a clock set back) keeps the
  // gate closed until 30 minutes after it, as the persisted ledger says.
  if (ts != 0 && now - ts < COOLDOWN_S) return false;
  // Stamped only when the gate opens. A refused call leaves the old time, so repeated calls do not
  // prolong the wait.
  ledger[kind] = Json{{"date", today}, {"ts", now}};
  return true;
}

Decision decide_notify(bool connected, const std::optional<drcom::Verdict>& outcome, bool before_anchor,
                       long long maintenance_streak, const Json& sent, const std::string& today, double now,
                       bool vacation) {
  Decision d;
  if (!connected && before_anchor) return d;
  // A deep copy: the caller's ledger is never touched.
  Json ledger = sent.is_object() ? sent : Json::object();
  using ensure::NetState;
  NetState net = NetState::down;
  const char* gate = nullptr;
  if (connected) {
    net = NetState::up;
    gate = SUCCESS;
  } else if (outcome == drcom::Verdict::rejected) {
    net = NetState::failed;
    if (!vacation) gate = FAILED;
  } else if (outcome) {
    net = NetState::failed;
    if (!vacation && maintenance_streak >= 3) gate = MAINTENANCE;
  } else if (!vacation) {
    gate = NET_FAIL;
  }
  if (gate && cooldown_gate(gate, ledger, today, now)) d.kind = gate;
  d.net_state = net;
  d.sent = std::move(ledger);
  return d;
}

void apply_notify(const platform::Ports& ports, const Json& cfg, ensure::RunState& state, bool connected,
                  const std::optional<drcom::Verdict>& outcome, const std::optional<std::string>& reason_text,
                  bool vacation, bool attended, long long tries) {
  double now = ports.clock.now();
  std::string today = timeutil::date_str(now);
  Decision d = decide_notify(connected, outcome, false, state.maintenance_streak, ensure::ledger_json(state), today,
                             now, vacation);
  if (d.net_state) {
    state.last_net_state = d.net_state;
    ensure::set_ledger(state, d.sent);
  }
  // A notice that is not shown still counts as given for its day.
  if (!d.kind || !switch_on(cfg)) return;
  const std::string& kind = *d.kind;
  if (kind == SUCCESS) {
    // The user watched (GUI login) or nothing was done (already online).
    if (attended || tries <= 0) return;
    send(ports, TITLE_SUCCESS, "今天的网已经登好(" + timeutil::format(now, "%H:%M") + ")", LAUNCH_STATUS);
    return;
  }
  // The open window already shows the same fact.
  if (gui_window_present(ports)) return;
  if (kind == FAILED)
    send(ports, TITLE_FAIL_CRED, reason_text.value_or(""), LAUNCH_FORM);
  else if (kind == NET_FAIL)
    send(ports, TITLE_FAIL_NET, BODY_FAIL_NET, LAUNCH_STATUS);
  else if (kind == MAINTENANCE)
    send(ports, TITLE_MAINTENANCE, BODY_MAINTENANCE, LAUNCH_STATUS);
}

// --- delivery ----------------------------------------------------------------------

std::optional<bool> send(const platform::Ports& ports, const std::string& title, const std::string& message,
                         const std::string& launch) {
  try {
    platform::Notice n{title, message, launch, protocol_registered(ports)};
    register_aumid(ports);
    platform::Delivery d = ports.toaster.show(n);
    log_delivery(d, n);
    if (d.delivered_by == platform::Channel::service) return true;
    if (d.delivered_by == platform::Channel::helper) return std::nullopt;
    return false;
  } catch (...) {
    return false;
  }
}

std::optional<bool> send_test(const platform::Ports& ports) {
  return send(ports, "若纳通知自检", "看到这条,说明若纳的通知是通的;点它可以打开状态页", LAUNCH_STATUS);
}

bool gui_window_present(const platform::Ports& ports) {
  try {
    return ports.toaster.window_present();
  } catch (...) {
    return false;  // in doubt a failure toast is rather shown than swallowed
  }
}

// --- direct notices -------------------------------------------------------------------

void task_blocked(const platform::Ports& ports, const Json* cfg) {
  try {
    if (!switch_on_loading(cfg) || !direct_gate(ports, "task_blocked")) return;
    send(ports, DIRECT_TITLE, platform::wording().task_blocked_notice, LAUNCH_SETTINGS);
  } catch (...) {
  }
}

void task_linger(const platform::Ports& ports, const Json* cfg) {
  try {
    if (!switch_on_loading(cfg) || !direct_gate(ports, "task_linger")) return;
    send(ports, DIRECT_TITLE, MSG_TASK_LINGER, LAUNCH_SETTINGS);
  } catch (...) {
  }
}

void task_lost(const platform::Ports& ports) {
  try {
    if (!direct_gate(ports, TASK_LOST)) return;
    send(ports, DIRECT_TITLE, MSG_TASK_LOST, LAUNCH_SETTINGS);
  } catch (...) {
  }
}

void reset_direct_ledger() {
  // The same lock as in direct_gate, so the ledger is not replaced during a check.
  std::lock_guard lock(g_direct_mu);
  direct_ledger() = Json::object();
}

// --- registration -------------------------------------------------------------------

std::string file_uri(const std::string& path) {
  std::string p = path;
  for (char& c : p)
    if (c == '\\') c = '/';
  std::string out = "file:///";
  size_t i = 0;
  while (i < p.size() && p[i] == '/') ++i;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (p.size() >= i + 2 && alpha(p[i]) && p[i + 1] == ':') {
    out += p.substr(i, 2);  // the drive stays as it is
    i += 2;
  }
  out += url::percent_encode(std::string_view(p).substr(i), "/");
  return out;
}

namespace {

// The icon: the data directory's copy, else beside the executable, else in
// the package folder; the first found elsewhere is copied into the data
// directory so the registered path survives an update of the program.
std::optional<platform::IconRef> find_icon() {
  try {
    std::vector<fs::path> places;
    fs::path data = files::u8path(paths::data_dir()) / ICON_FILE;
    places.push_back(data);
    std::string exe = platform::executable_path();
    if (!exe.empty()) places.push_back(files::u8path(exe).parent_path() / ICON_FILE);
    fs::path front = files::u8path(paths::static_dir());
    if (!front.has_filename()) front = front.parent_path();  // "…/app/static/"
    places.push_back(front.parent_path().parent_path() / ICON_FILE);
    std::error_code ec;
    if (!fs::exists(data, ec)) {
      for (size_t i = 1; i < places.size(); ++i) {
        if (!fs::exists(places[i], ec)) continue;
        std::error_code cec;
        files::create_private_dirs(data.parent_path(), cec);
        // A copy takes the installed file's rights: made private afterwards.
        if (!cec && fs::copy_file(places[i], data, fs::copy_options::overwrite_existing, cec))
          files::restrict_to_owner(files::u8string(data));
        if (cec) log.info("notify: AUMID 图标 dataDir 复制失败(" + cec.message() + "),用源路径");
        break;
      }
    }
    for (const fs::path& p : places) {
      if (!fs::exists(p, ec)) continue;
      std::string abs = files::u8string(fs::absolute(p));
      return platform::IconRef{abs, file_uri(abs)};
    }
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

bool register_protocol(const platform::Ports& ports) {
  try {
    std::string exe = platform::executable_path();
    platform::RegStatus st =
        exe.empty() ? platform::RegStatus{false, "程序路径未知"} : ports.registration.register_protocol(exe);
    if (!st.ok) log.warning("notify: 协议注册失败: " + st.error);
    return st.ok;
  } catch (const std::exception& e) {
    log.warning(std::string("notify: 协议注册失败: ") + e.what());
    return false;
  }
}

bool protocol_registered(const platform::Ports& ports) {
  try {
    return ports.registration.protocol_registered();
  } catch (...) {
    return false;
  }
}

bool register_aumid(const platform::Ports& ports) {
  try {
    platform::RegStatus st = ports.registration.register_app_identity(AUMID, DISPLAY_NAME, find_icon());
    if (!st.ok) log.warning("notify: AUMID 注册失败: " + st.error);
    return st.ok;
  } catch (const std::exception& e) {
    log.warning(std::string("notify: AUMID 注册失败: ") + e.what());
    return false;
  }
}

bool aumid_registered(const platform::Ports& ports) {
  try {
    return ports.registration.app_identity_registered(AUMID);
  } catch (...) {
    return false;
  }
}

bool ensure_shortcut_aumid(const platform::Ports& ports) {
  try {
    platform::Registration& reg = ports.registration;
    std::vector<platform::StartMenuLink> cands = reg.start_menu_links();
    std::optional<std::string> per_user;
    for (const auto& c : cands)
      if (c.per_user && !per_user) per_user = c.path;
    for (const auto& cand : cands) {
      const std::string& lnk = cand.path;
      if (!exists(lnk)) continue;
      platform::ShortcutIdentity id = reg.read_shortcut_identity(lnk);
      std::string err;
      if (id.ok) {
        if (id.value && *id.value == AUMID) return true;
        platform::RegStatus st = reg.stamp_shortcut(lnk, AUMID);
        if (st.ok) {
          log.info("notify: .lnk AUMID 已写入 " + lnk);
          return true;
        }
        err = st.error;
      } else {
        err = id.error;
      }
      log.info("notify: .lnk 在位改被拒(" + files::u8string(files::u8path(lnk).filename()) + ": " + err +
               "),按需落 per-user 副本");
      if (!per_user || *per_user == lnk) continue;
      std::string target = reg.shortcut_target(lnk).value_or(platform::executable_path());
      std::error_code ec;
      fs::create_directories(files::u8path(*per_user).parent_path(), ec);
      platform::RegStatus made =
          ec ? platform::RegStatus{false, ec.message()} : reg.create_stamped_shortcut(*per_user, target, AUMID);
      if (made.ok) {
        log.info("notify: 已落 per-user 开始菜单快捷方式 " + *per_user);
        return true;
      }
      log.warning("notify: per-user .lnk 落盘失败: " + made.error);
    }
    return false;
  } catch (const std::exception& e) {
    log.warning(std::string("notify: .lnk AUMID 流程异常: ") + e.what());
    return false;
  }
}

}  // namespace ronavi::notify
