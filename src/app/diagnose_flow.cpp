#include "app/diagnose_flow.h"

#include <optional>
#include <vector>

#include "app/envelope.h"
#include "core/config.h"
#include "core/crashlog.h"
#include "core/logsetup.h"
#include "core/notify.h"
#include "core/operators.h"
#include "core/selfheal.h"
#include "core/vault.h"
#include "platform/wording.h"

namespace ronavi::app::diagnose_flow {
namespace {

const Logger LOG{"ronavi.app.api"};

constexpr const char* RUNNING_DETAIL = "正在查…";
constexpr const char* V_NET_DOWN = "连不上校园网,先看看网络";

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

// The step list, verdict and exit code as they build up.
class Steps {
 public:
  explicit Steps(Bridge& api) : api_(api) {}
  void finish(int step, const std::string& key, const std::string& label, const std::string& state,
              const std::string& detail, const std::string& reason = {});
  // Taken only while the exit code is still "ok": the first problem wins.
  void conclude(const std::string& code, const std::string& text);
  Json summary() const;

 private:
  Bridge& api_;
  Json steps_ = Json::array();
  std::string exit_ = "ok";
  std::string verdict_ = "一切正常,网是通的";
};

void Steps::finish(int step, const std::string& key, const std::string& label, const std::string& state,
                   const std::string& detail, const std::string& reason) {
  Json item{{"key", key}, {"label", label}, {"state", state}, {"detail", detail}};
  if (!reason.empty()) item["reason"] = reason;
  steps_.push_back(item);
  api_.diag_progress(step, key, state, detail);
}

void Steps::conclude(const std::string& code, const std::string& text) {
  if (exit_ != "ok") return;
  exit_ = code;
  verdict_ = text;
}

Json Steps::summary() const { return Json{{"steps", steps_}, {"verdict", verdict_}, {"exit", exit_}}; }

}  // namespace

Json run(Bridge& api) {
  const platform::Wording& words = platform::wording();
  Steps d(api);
  Json cfg;
  try {
    cfg = config::load();
  } catch (...) {
    LOG.warning("api.diagnose: config 读不回");
    d.finish(5, "app", "程序自身", "fail", "配置文件读不回来");
    d.conclude("app_fault", "若纳自己的文件出了问题");
    return envelope::ok(d.summary());
  }
  auto running = [&](int step, const char* key) { api.diag_progress(step, key, "running", RUNNING_DETAIL); };

  // 1. network
  running(1, "network");
  detect::ProbeResult p = api.probe(cfg);
  if (p.state == detect::ProbeState::waiting)
    d.finish(1, "network", "网络连通", "fail", "网络还没就绪,像刚开机");
  else if (p.ssid)
    d.finish(1, "network", "网络连通", "ok", "已连上 " + *p.ssid);
  else
    d.finish(1, "network", "网络连通", "ok", "已联网(非 WiFi)");

  // 2. server
  running(2, "server");
  std::string server = p.server.empty() ? config::Config{}.server_name : p.server;
  bool up = p.state == detect::ProbeState::logged_in || p.state == detect::ProbeState::not_logged_in;
  if (up) {
    d.finish(2, "server", "认证服务器", "ok", server + " 可达");
  } else {
    d.finish(2, "server", "认证服务器", "fail", server + " 连不上");
    d.conclude("net_down", V_NET_DOWN);
  }

  // 3. credential
  const char* L3 = "凭据验证";
  if (!up) {
    d.finish(3, "credential", L3, "skip", "服务器够不着,密码没能验证");
  } else {
    running(3, "credential");
    std::string uid = config::typed(cfg).uid;
    std::optional<std::string> pw;
    bool store_failed = false;
    try {
      if (!uid.empty()) pw = vault::get_password(api.ports, uid);
    } catch (...) {
      store_failed = true;
    }
    if (store_failed) {
      d.finish(3, "credential", L3, "fail", std::string(words.vault_name) + "不可用,密码没能验证");
      d.conclude("app_fault", std::string(words.vault_name) + "不可用,带着结论反馈给开发者");
    } else if (!pw || pw->empty()) {
      d.finish(3, "credential", L3, "fail", "还没存密码,先去填一次");
      d.conclude("login", "密码还没存,先去填一次");
    } else if (p.state == detect::ProbeState::logged_in) {
      std::optional<std::string> who = api.online_uid(cfg);
      if (!who) {
        d.finish(3, "credential", L3, "skip", "已在线,线上学号没能核对");
      } else if (*who == uid) {
        d.finish(3, "credential", L3, "ok", "在线,学号一致 ✓");
      } else {
        d.finish(3, "credential", L3, "fail", "线上是别人的学号(" + drcom::mask_uid(*who) + "),登录一次换回自己");
        d.conclude("login", "线上是别人的号,登录一次换回自己");
      }
    } else {
      loginretry::RetryOutcome o = api.verify_login_once(cfg, uid, *pw, config::operator_of(cfg));
      const drcom::LoginResult& v = o.verdict;
      if (v.result == drcom::Verdict::success) {
        api.settle(cfg, uid, o.attempts);
        d.finish(3, "credential", L3, "ok", "密码对,顺手把网登上了 ✓");
        detect::ProbeResult again = api.probe(cfg);
        api.emit("net:state", Json{{"state", detect::to_text(again.state)},
                                   {"ssid", again.ssid ? Json(*again.ssid) : Json(nullptr)}});
      } else if (v.result == drcom::Verdict::rejected) {
        std::optional<std::string> kind = drcom::classify_rejection(v.msg, v.waitsec, v.payload);
        if (kind == drcom::THROTTLED) {
          d.finish(3, "credential", L3, "skip", "被节流了,密码没能当场验证");
          d.conclude("ok", "被节流了,没能验完;稍等几分钟再来一次");
        } else {
          std::string fallback = v.msg.empty() ? std::string(drcom::MSG_REJECTED_EMPTY) : v.msg;
          d.finish(3, "credential", L3, "fail", drcom::rejection_text(kind, fallback), kind.value_or(""));
          d.conclude("login", "凭据有问题,去登录页改一下");
        }
      } else if (v.result == drcom::Verdict::unreachable) {
        d.finish(3, "credential", L3, "fail", "登录途中连不上了");
        d.conclude("net_down", V_NET_DOWN);
      } else {
        d.finish(3, "credential", L3, "fail", v.msg.empty() ? std::string(drcom::MSG_UNEXPECTED) : v.msg);
        d.conclude("app_fault", "认证服务器回了不认识的格式");
      }
    }
  }

  // 4. task
  running(4, "task");
  int wanted = 0;
  for (const auto& [name, want] : selfheal::desired_map(cfg))
    if (want) ++wanted;
  if (wanted == 0) {
    d.finish(4, "task", "定时任务", "skip", "总开关关着,自动化本来就没开");
  } else {
    std::vector<std::string> absent = selfheal::absent_tasks(api.ports, cfg);
    if (!absent.empty()) {
      d.finish(4, "task", "定时任务", "fail", "任务不在岗(" + join(absent, "、") + ")," + words.task_cause);
      d.conclude("task_blocked", words.task_blocked_verdict);
    } else {
      d.finish(4, "task", "定时任务", "ok", std::to_string(wanted) + " 项任务都在岗");
    }
  }

  // 5. app
  running(5, "app");
  std::vector<std::string> issues;
  try {
    std::string uid = config::typed(cfg).uid;
    if (!uid.empty()) vault::has_password(api.ports, uid);
  } catch (...) {
    issues.push_back(std::string(words.vault_name) + "不可用");
  }
  std::string vstate = vault::STATE_OK;
  try {
    vstate = vault::get_state();
  } catch (...) {
    vstate = vault::STATE_OK;
  }
  if (vstate == vault::STATE_DEGRADED) issues.push_back("凭据库降级中(备份接管,不影响自动登录)");
  if (vstate == vault::STATE_FAILED) issues.push_back("凭据库与备份都不可用");
  try {
    auto crashes = crashlog::recent(crashlog::RECENT_FOR_DIAG);
    if (!crashes.empty()) issues.push_back("最近有 " + std::to_string(crashes.size()) + " 次崩溃记录");
  } catch (...) {
    issues.push_back("崩溃记录读不出来");
  }
  if (!issues.empty()) {
    d.finish(5, "app", "程序自身", "fail", join(issues, ";"));
    d.conclude("app_fault", "若纳自己出了点问题,带着结论反馈给开发者");
  } else {
    d.finish(5, "app", "程序自身", "ok", "无崩溃记录");
  }

  // 6. notify
  running(6, "notify");
  try {
    std::optional<bool> sent = notify::send_test(api.ports);
    if (sent == false)
      d.finish(6, "notify", "通知自检", "fail", words.notify_test_failed);
    else
      d.finish(6, "notify", "通知自检", "ok", words.notify_test_sent);
  } catch (...) {
    d.finish(6, "notify", "通知自检", "fail", "测试通知没能发出来");
  }
  return envelope::ok(d.summary());
}

}  // namespace ronavi::app::diagnose_flow
