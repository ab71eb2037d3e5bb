#include "app/api.h"

#include <map>
#include <system_error>
#include <vector>

#include "app/bridge.h"
#include "app/json_fields.h"
#include "app/diagnose_flow.h"
#include "app/envelope.h"
#include "app/login_flow.h"
#include "app/update_methods.h"
#include "core/config.h"
#include "core/crashlog.h"
#include "core/datafiles.h"
#include "core/logsetup.h"
#include "core/logstore.h"
#include "core/notify.h"
#include "core/paths.h"
#include "core/runstate.h"
#include "core/scheduler.h"
#include "core/selfheal.h"
#include "core/site.h"
#include "base/files.h"
#include "base/timeutil.h"
#include "base/utf8.h"
#include "core/vault.h"
#include "core/wifictl.h"
#include "platform/desktop.h"
#include "platform/wording.h"

namespace ronavi::app {
namespace {

#ifndef RONAVI_SELF_SERVICE_URL_DEFAULT
#define RONAVI_SELF_SERVICE_URL_DEFAULT "https://ids.campus.invalid/Cas/Login?appid=ronavi"
#endif
// The school's account self-service sign-in page, a build setting (the
// CMake cache variable RONAVI_SELF_SERVICE_URL).
std::string self_service_url() { return RONAVI_SELF_SERVICE_URL_DEFAULT; }

// The public feedback board on the program's site.
std::string feedback_board_url() { return site::site_url() + "/zh"; }

using envelope::err;
using envelope::ok;

const Logger LOG{"ronavi.app.api"};

constexpr const char* MSG_UPDATE = "更新出了点问题,再试一次";
constexpr const char* MSG_SAVE = "设置没存上,再试一次";
// Used by m_open and by the table entries of both openers, so a refused open and a thrown one read
// the same to the user.
constexpr const char* MSG_BROWSER = "浏览器没能打开,再试一次";

// Python-like truth of a page value: null, false, 0, "" and empty
// containers are false.
bool truth(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// A missing network name becomes null, not an empty string; the field itself is present either
// way.
Json ssid_json(const std::optional<std::string>& ssid) { return ssid ? Json(*ssid) : Json(nullptr); }

// --- simple methods ----------------------------------------------------------------

Json m_probe(Bridge& b, const Json&) {
  Json cfg = config::load();
  detect::ProbeResult p = b.probe(cfg);
  Json net{
      {"state", detect::to_text(p.state)}, {"ssid", ssid_json(p.ssid)}, {"server", config::typed(cfg).server_name}};
  // The page's sentences about the password store and the tasks name this
  // platform's things; the page takes them from here at start-up.
  const platform::Wording& w = platform::wording();
  Json words{{"vault_name", w.vault_name}, {"task_fix", w.task_fix}};
  return ok(Json{{"configured", b.configured(cfg)}, {"net", net}, {"words", words}});
}

Json m_identify(Bridge& b, const Json&) {
  Json cfg = config::load();
  Json uid = nullptr;
  std::string source = "none";
  detect::HttpProbeResult hp = b.http_probe(cfg);
  if (hp.state == detect::ProbeState::logged_in || hp.state == detect::ProbeState::not_logged_in) {
    if (auto who = b.online_uid(cfg); who && !who->empty()) {
      uid = *who;
      source = "chkstatus";
    }
  }
  if (uid.is_null() && !config::typed(cfg).uid.empty()) {
    uid = config::typed(cfg).uid;
    source = "config";
  }
  return ok(Json{{"uid", uid}, {"source", source}});
}

Json m_get_config(Bridge&, const Json&) { return ok(config::to_bridge(config::load())); }

Json m_logs(Bridge&, const Json& p) {
  Json days = logstore::DEFAULT_DAYS;
  // A missing, null, false or 0 value keeps the default. Any other value goes to the query as the
  // page sent it, with no check of type or range here.
  if (auto it = p.find("days"); it != p.end() && truth(*it)) days = *it;
  return ok(Json{{"days", logstore::query(days)}});
}

Json m_recent_result(Bridge& b, const Json&) {
  const ensure::RunState state = ensure::load_state();
  std::string vstate = vault::STATE_OK;
  try {
    vstate = vault::get_state();
  } catch (...) {
    vstate = vault::STATE_OK;
  }
  if (!state.last_result)
    return ok(Json{{"when", nullptr},
                   {"time", nullptr},
                   {"tries", 0},
                   {"outcome", "none"},
                   {"verified", state.cred_verified},
                   {"vault_state", vstate}});
  const ensure::LastResult& last = *state.last_result;
  Json when = nullptr;
  if (!last.date.empty()) {
    auto d = timeutil::parse_date(last.date);
    if (!d) throw std::runtime_error("malformed last_result date");
    timeutil::Date today = timeutil::date_of(b.now());
    if (*d == today)
      when = "今早";
    else if (*d == timeutil::add_days(today, -1))
      when = "昨天";
    else
      when = std::to_string(d->month) + "月" + std::to_string(d->day) + "日";
  }
  return ok(Json{{"when", when},
                 {"time", last.time ? Json(*last.time) : Json(nullptr)},
                 {"tries", last.tries},
                 {"outcome", last.outcome ? ensure::to_text(*last.outcome) : "none"},
                 {"verified", state.cred_verified},
                 {"vault_state", vstate}});
}

Json m_scan_wifi(Bridge& b, const Json&) {
  try {
    return ok(Json{{"networks", wifictl::to_json(wifictl::scan_networks(b.ports))}});
  } catch (const wifictl::WifiScanError& e) {
    return err(envelope::WIFI_SCAN_FAILED, std::string("扫不到附近网络(") + e.what() + ")");
  }
}

Json m_connect_wifi(Bridge& b, const Json& p) {
  std::string ssid = utf8::trim(text(p, "ssid"));
  if (ssid.empty()) return err(envelope::WIFI_CONNECT_FAILED, "没有指定要连的网络");
  b.progress(Json{{"phase", "connecting_wifi"}});
  bool connected = false;
  try {
    connected = wifictl::connect(b.ports, ssid, wifictl::CONNECT_TIMEOUT, {}, b.options.wifi);
  } catch (const wifictl::WifiConnectError& e) {
    return err(envelope::WIFI_CONNECT_FAILED, e.what());
  }
  if (!connected) return err(envelope::WIFI_CONNECT_TIMEOUT, "连了一会儿没连上,再试一次");
  Json cfg = config::load();
  detect::ProbeResult pr = b.probe(cfg);
  b.emit("net:state", Json{{"state", detect::to_text(pr.state)}, {"ssid", ssid_json(pr.ssid)}});
  return ok(Json{{"connected", true}, {"ssid", ssid}});
}

Json m_win(Bridge& b, bool close) {
  // Without an attached window there is nothing to do, and the answer is ok all the same. An
  // exception from the window is only logged.
  if (auto w = b.window()) {
    try {
      if (close)
        w->close();
      else
        w->minimize();
    } catch (...) {
      LOG.warning(close ? "api.winClose 失败" : "api.winMinimize 失败");
    }
  }
  return ok();
}

Json m_open(Bridge& b, const std::string& url, const char* name) {
  if (b.ports.desktop.open_url(url)) return ok();
  LOG.warning(std::string("api.") + name + ": 浏览器没能打开");
  return err(envelope::INTERNAL, MSG_BROWSER);
}

// --- settings and tasks --------------------------------------------------------------

Json m_save_config(Bridge& b, const Json& patch) {
  Json cfg = config::load();
  Json next;
  try {
    next = config::apply_patch(cfg, patch);
  } catch (const config::ConfigError& e) {
    return err(envelope::SAVE_FAILED, e.what());
  }
  Json saved;
  try {
    saved = config::save(next);
  } catch (const std::exception& e) {
    LOG.warning(std::string("api.saveConfig: 落盘失败: ") + e.what());
    return err(envelope::SAVE_FAILED, MSG_SAVE);
  }
  b.spawn("ronavi-align", [&b, saved] {
    try {
      b.reconcile_and_report(saved);
    } catch (const std::exception& e) {
      LOG.exception("api: 对齐线程失败", crashlog::format_trace(e));
    }
  });
  return ok(config::to_bridge(saved));
}

Json m_master_toggle(Bridge& b, const Json& arg) {
  bool on = arg.is_object() ? truth(arg.value("on", Json(nullptr))) : truth(arg);
  Json saved = config::save(config::apply_patch(config::load(), Json{{"master", on}}));
  b.reconcile_and_report(saved);
  return ok(Json{{"master", config::typed(saved).master}});
}

Json m_task_status(Bridge& b, const Json&) {
  Json cfg = config::load();
  if (!config::typed(cfg).master) return ok(Json{{"ok", true}, {"note", "off"}});
  Json d{{"ok", selfheal::absent_tasks(b.ports, cfg).empty()}};
  std::vector<std::string> degraded = selfheal::degraded_tasks();
  if (!degraded.empty()) d["degraded"] = degraded;
  Json tasks = Json::array();
  for (const char* name : scheduler::TASK_NAMES) {
    Json last_run = nullptr;
    if (auto info = scheduler::task_runtime_info(b.ports, name))
      if (info->contains("last_run")) last_run = (*info)["last_run"];
    tasks.push_back(Json{{"name", name}, {"last_run", last_run}});
  }
  d["tasks"] = tasks;
  return ok(d);
}

// The network trigger, shown apart from the four tasks' answer.
Json m_network_trigger_status(Bridge& b, const Json&) {
  selfheal::NetworkTriggerState st = selfheal::network_trigger_state(b.ports, config::load());
  return ok(Json{{"wanted", st.wanted}, {"ok", st.in_place}});
}

Json m_rebuild_task(Bridge& b, const Json&) {
  Json cfg = config::load();
  if (config::typed(cfg).master && !b.configured(cfg))
    return err(envelope::NOT_CONFIGURED, "还没完成首次开启,先去开启每日自动登录");
  // The user's click is the way out of the stopped state: every task is tried again.
  selfheal::clear_fail_streaks();
  bool changed = false, misaligned = true;
  for (int pass = 0; pass < 3 && misaligned; ++pass) {
    selfheal::ReconcileResult r = selfheal::reconcile(b.ports, cfg);
    changed = changed || r.changed;
    misaligned = r.misaligned;
  }
  if (misaligned) notify::task_blocked(b.ports, &cfg);
  b.report_task_state(!misaligned, &cfg);
  if (changed && !misaligned) b.watch_risk_window(cfg);
  return ok(Json{{"ok", !misaligned}, {"changed", changed}});
}

// --- reset ------------------------------------------------------------------------

Json m_reset_data(Bridge& b, const Json&) {
  try {
    vault::delete_all_service_entries(b.ports);
  } catch (const vault::VaultError& e) {
    LOG.warning(std::string("api.resetData: 凭据清不掉(") + e.what() + "),仍继续清数据");
  }
  // Without an account the tasks have nothing to do; the next setup makes them again.
  if (!selfheal::remove_all_tasks(b.ports)) LOG.warning("api.resetData: 有计划任务删不掉,仍继续清数据");
  config::delete_backup();
  // The engineering log stays open in this process; it is closed for the
  // removal (Windows keeps an open file's name) and reopens at the next line.
  logging::hold_file();
  std::string failure;
  try {
    datafiles::remove_own(files::u8path(paths::data_dir()));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  logging::release_file();
  if (!failure.empty()) {
    LOG.warning("api.resetData: 清盘失败(" + failure + ")");
    return err(envelope::INTERNAL, "重置失败,再试一次");
  }
  return ok(Json{{"cleared", true}});
}

// --- the dispatch table -------------------------------------------------------------

struct Method {
  Json (*run)(Bridge&, const Json&);
  // Null for winMinimize and winClose, which makes call() answer ok even after an exception.
  const char* fail_code;  // answer of an unexpected failure
  const char* fail_msg;
  bool raw_payload = false;  // the payload is passed as it came (not made an object)
};

// The update and feedback methods live with the updater and the queue;
// they see the bridge's event sink and window.
Json update_feedback(Bridge& b, const std::string& method, const Json& payload) {
  std::shared_ptr<WindowControl> window = b.window();  // held for the call
  UpdateContext ctx{b.ports};
  ctx.emit = [&b](const std::string& type, const Json& p) { b.emit(type, p); };
  ctx.window = window.get();
  if (auto answer = call_update_feedback(method, payload, ctx)) return *answer;
  return err(envelope::INTERNAL, "没有这个功能");
}

// Every page method.
const std::map<std::string, Method, std::less<>>& methods() {
  using namespace envelope;
  static const std::map<std::string, Method, std::less<>> table = {
      {"probe", {m_probe, INTERNAL, "探不到网络状态,再试一次"}},
      {"identify", {m_identify, INTERNAL, "没认出学号,稍后再试"}},
      {"login", {[](Bridge& b, const Json& p) { return login_flow::login(b, p); }, INTERNAL, login_flow::MSG_FAILED}},
      // The page's "stop waiting" for the login in flight (see Bridge::cancel_login).
      {"loginCancel",
       {[](Bridge& b, const Json&) {
          b.cancel_login();
          return ok(Json{{"cancelled", true}});
        },
        nullptr, nullptr}},
      {"scanWifi", {m_scan_wifi, WIFI_SCAN_FAILED, "扫不到附近网络"}},
      {"connectWifi", {m_connect_wifi, WIFI_CONNECT_FAILED, "连接没成功,再试一次"}},
      {"getConfig", {m_get_config, INTERNAL, "设置读不出来,再试一次"}},
      {"saveConfig", {m_save_config, INTERNAL, MSG_SAVE}},
      {"masterToggle", {m_master_toggle, SAVE_FAILED, "开关没切过去,再试一次", true}},
      {"taskStatus", {m_task_status, INTERNAL, "任务状态查不出来,再试一次"}},
      {"networkTriggerStatus", {m_network_trigger_status, INTERNAL, "断网重连的状态查不出来,再试一次"}},
      {"rebuildTask", {m_rebuild_task, INTERNAL, "重建没成功,再试一次"}},
      {"diagnose", {[](Bridge& b, const Json&) { return diagnose_flow::run(b); }, INTERNAL, "诊断没跑完,再试一次"}},
      {"logs", {m_logs, INTERNAL, "日志读不出来,再试一次"}},
      {"recentResult", {m_recent_result, INTERNAL, "昨晚的记录读不出来"}},
      {"feedbackSend",
       {[](Bridge& b, const Json& p) { return update_feedback(b, "feedbackSend", p); }, INTERNAL,
        "反馈没发出去,再试一次"}},
      {"feedbackDiag",
       {[](Bridge& b, const Json& p) { return update_feedback(b, "feedbackDiag", p); }, INTERNAL,
        "诊断信息没生成出来,再试一次"}},
      {"feedbackPendingStatus",
       {[](Bridge& b, const Json& p) { return update_feedback(b, "feedbackPendingStatus", p); }, INTERNAL,
        "队列状态读不出来"}},
      {"winMinimize", {[](Bridge& b, const Json&) { return m_win(b, false); }, nullptr, nullptr}},
      {"winClose", {[](Bridge& b, const Json&) { return m_win(b, true); }, nullptr, nullptr}},
      {"openSelfService",
       {[](Bridge& b, const Json&) { return m_open(b, self_service_url(), "openSelfService"); }, INTERNAL,
        MSG_BROWSER}},
      {"openBoard",
       {[](Bridge& b, const Json&) { return m_open(b, feedback_board_url(), "openBoard"); }, INTERNAL, MSG_BROWSER}},
      {"checkUpdate",
       {[](Bridge& b, const Json& p) { return update_feedback(b, "checkUpdate", p); }, INTERNAL, MSG_UPDATE}},
      {"startUpdate",
       {[](Bridge& b, const Json& p) { return update_feedback(b, "startUpdate", p); }, INTERNAL, MSG_UPDATE}},
      {"installUpdate",
       {[](Bridge& b, const Json& p) { return update_feedback(b, "installUpdate", p); }, INTERNAL, MSG_UPDATE}},
      {"skipUpdate",
       {[](Bridge& b, const Json& p) { return update_feedback(b, "skipUpdate", p); }, INTERNAL, MSG_UPDATE}},
      {"resetData", {m_reset_data, INTERNAL, "重置失败,再试一次"}},
  };
  return table;
}

}  // namespace

RonaviApi::RonaviApi(const platform::Ports& ports, ApiOptions options)
    : impl_(std::make_shared<Impl>(ports, std::move(options))) {}
RonaviApi::~RonaviApi() = default;

Json RonaviApi::call(const std::string& method, const Json& payload) {
  auto it = methods().find(method);
  if (it == methods().end()) return err(envelope::INTERNAL, "没有这个功能");
  const Method& m = it->second;
  try {
    // Anything but an object becomes {}, so methods without raw_payload can read fields without
    // checking the type first.
    Json arg = m.raw_payload ? payload : (payload.is_object() ? payload : Json::object());
    return m.run(*impl_, arg);
  } catch (const std::exception& e) {
    LOG.exception("api." + method, crashlog::format_trace(e));
  } catch (...) {
    // Something thrown that is no std::exception has no trace to format, so only the method name
    // is logged.
    LOG.error("api." + method);
  }
  if (!m.fail_code) return ok();
  return err(m.fail_code, m.fail_msg);
}

// Asks the same table as call(), so a name accepted here is one that call() can run.
bool RonaviApi::is_page_method(std::string_view method) { return methods().find(method) != methods().end(); }

void RonaviApi::set_event_sink(EventSink sink) { impl_->set_sink(std::move(sink)); }
void RonaviApi::attach_window(std::shared_ptr<WindowControl> window) { impl_->attach(std::move(window)); }
void RonaviApi::emit(const std::string& type, const Json& payload) { impl_->emit(type, payload); }
const platform::Ports& RonaviApi::ports() const { return impl_->ports; }
const ApiOptions& RonaviApi::options() const { return impl_->options; }

// Failures end in the log under the GUI's logger name. Nothing is rethrown, because an exception
// leaving a thread's function would end the process.
void RonaviApi::startup_reconcile() {
  try {
    impl_->startup_reconcile();
  } catch (const std::exception& e) {
    Logger{"ronavi.app.gui"}.exception("gui: 启动对齐失败", crashlog::format_trace(e));
  } catch (...) {
    Logger{"ronavi.app.gui"}.warning("gui: 启动对齐失败");
  }
}

void RonaviApi::task_patrol_loop(const std::atomic<bool>& stop) { impl_->task_patrol_loop(stop); }

}  // namespace ronavi::app
