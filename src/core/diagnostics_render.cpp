// The preview text of a diagnostic bundle: what the student reads before
// sending it.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "base/timeutil.h"
#include "base/utf8.h"
#include "core/diagnostics.h"
#include "core/version.h"
#include "platform/clock.h"

namespace ronavi::diagnostics {
namespace {

bool absent(const Json* v) {
  if (!v || v->is_null()) return true;
  if (v->is_string()) return v->get<std::string>().empty();
  if (v->is_array() || v->is_object()) return v->empty();
  if (v->is_number_integer() || v->is_number_unsigned()) return v->get<long long>() == 0;
  if (v->is_number_float()) return v->get<double>() == 0;
  return false;
}

const Json* at(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string text(const Json* v) {
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "True" : "False";
  if (v->is_number_float()) {
    double d = v->get<double>();
    std::string s = fmt::format("{}", d);
    if (s.find_first_of(".e") == std::string::npos && std::isfinite(d)) s += ".0";
    return s;
  }
  return v->dump();
}

std::string or_placeholder(const Json* v, const char* ph) { return absent(v) ? ph : text(v); }

bool truthy(const Json* v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  return !absent(v);
}

std::string join_errors(const Json* errs) {
  std::string out;
  if (!errs || !errs->is_array()) return out;
  for (const auto& e : *errs) out += (out.empty() ? "" : "; ") + text(&e);
  return out;
}

std::string pad_level(std::string lv) {
  for (auto& c : lv) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  while (utf8::length(lv) < 5) lv += ' ';
  return lv;
}

}  // namespace

std::string render(const Json& b, std::optional<double> now, const platform::Wording& words) {
  std::vector<std::string> L;
  double t = now ? *now : platform::system_clock().now();
  static const Json empty = Json::object();
  auto region = [&](const char* k) -> const Json& {
    const Json* r = at(b, k);
    return r && r->is_object() ? *r : empty;
  };
  L.push_back(std::string("若纳 v") + VERSION + " 诊断信息");
  L.push_back("生成时间:" + timeutil::datetime_str(t) + "(已打码,密码永不包含)");
  L.push_back("");

  const Json& env = region("env");
  L.push_back("── 环境 ──");
  {
    std::string line = "系统:" + or_placeholder(at(env, "os"), "?") + " · " + or_placeholder(at(env, "runtime"), "?");
    if (*words.page_engine_label)
      line += std::string(" · ") + words.page_engine_label + " " + or_placeholder(at(env, "webview2"), "?");
    L.push_back(line);
  }
  {
    const Json* proxy = at(env, "proxy");
    const Json* skew = at(env, "clock_skew_s");
    std::string skew_s = !skew || skew->is_null() ? "?"
                         : skew->is_number()      ? fmt::format("{:.1f}", skew->get<double>())
                                                  : text(skew);
    L.push_back("时钟偏差:" + skew_s + "s · 代理:系统 " +
                (truthy(proxy ? at(*proxy, "system") : nullptr) ? "True" : "False") + " / 环境变量 " +
                (truthy(proxy ? at(*proxy, "env") : nullptr) ? "True" : "False"));
  }
  if (*words.antivirus_label) {
    const Json* av = at(env, "av");
    std::string s;
    if (av && av->is_object())
      for (auto it = av->begin(); it != av->end(); ++it)
        s += (s.empty() ? "" : ", ") + it.key() + "=" + (truthy(&it.value()) ? "True" : "False");
    L.push_back(std::string(words.antivirus_label) + ":" + (s.empty() ? std::string("—") : s));
  }
  if (const Json* power = at(env, "power"); power && power->is_object() && !absent(at(*power, "boot_at"))) {
    const Json* up = at(*power, "uptime_s");
    L.push_back("开机:" + text(at(*power, "boot_at")) + " · 已运行 " + (absent(up) ? "0" : text(up)) + "s");
  }
  if (const Json* ads = at(env, "adapters"); ads && ads->is_array())
    for (const auto& a : *ads) {
      std::string line = "网卡 " + text(at(a, "name")) + "(" + text(at(a, "kind")) + ")";
      if (!absent(at(a, "ssid"))) line += " · " + text(at(a, "ssid"));
      line += " · " + or_placeholder(at(a, "ip"), "无IP");
      line += truthy(at(a, "up")) ? " · 在用" : " · 未连接";
      L.push_back(line);
    }
  if (const Json* dns = at(env, "dns"); dns && dns->is_array() && !dns->empty()) {
    std::string s;
    for (const auto& d : *dns) s += (s.empty() ? "" : " / ") + text(&d);
    L.push_back("DNS:" + s);
  }
  if (std::string e = join_errors(at(env, "errors")); !e.empty()) L.push_back("采集失败:" + e);

  const Json& self = region("self");
  L.push_back("");
  L.push_back("── 自身 ──");
  L.push_back("安装于:" + or_placeholder(at(self, "installed_at"), "?") + " · 进程已运行 " +
              (absent(at(self, "proc_uptime_s")) ? "0" : text(at(self, "proc_uptime_s"))) + "s");
  const Json* cfg = at(self, "config");
  auto onoff = [](const Json* v) { return truthy(v) ? "开" : "关"; };
  if (cfg && cfg->is_object() && !cfg->empty())
    L.push_back("配置:" + text(at(*cfg, "trigger_time")) + " 触发 · " + text(at(*cfg, "operator")) + " · 心跳 " +
                text(at(*cfg, "heartbeat_minutes")) + " 分钟 · 巡逻 " + onoff(at(*cfg, "patrol_enabled")) +
                " · WiFi兜底 " + onoff(at(*cfg, "wifi_fallback_enabled")) + " · 总开关 " + onoff(at(*cfg, "master")) +
                " · 任务 rev " + or_placeholder(at(*cfg, "tasks_rev"), "0"));
  if (const Json* st = at(self, "state"); st && st->is_object() && !st->empty()) {
    const Json* lr = at(*st, "last_result");
    const Json* outcome = lr && lr->is_object() ? at(*lr, "outcome") : lr;
    L.push_back(std::string("状态:凭据") + (truthy(at(*st, "cred_verified")) ? "已验证" : "未验证") + " · 最近结果 " +
                or_placeholder(outcome, "—") + " · 最后成功 " + or_placeholder(at(*st, "last_settle_date"), "—"));
    L.push_back("状态机快照:" + json::dump_compact(*st));
  }
  if (const Json* tasks = at(self, "tasks"); tasks && tasks->is_array())
    for (const auto& tk : *tasks) {
      std::string name = text(at(tk, "name"));
      if (!truthy(at(tk, "registered"))) {
        L.push_back("任务 " + name + ":未注册");
        continue;
      }
      const Json* rev = at(tk, "rev");
      std::string rev_s = !rev || rev->is_null() ? "?" : text(rev);
      std::string mismatch;
      if (!truthy(at(tk, "rev_match"))) {
        const Json* tr = cfg ? at(*cfg, "tasks_rev") : nullptr;
        mismatch = "(≠ 配置 " + (!tr || tr->is_null() ? std::string("?") : text(tr)) + ")";
      }
      std::string trig;
      if (const Json* tg = at(tk, "triggers"); tg && tg->is_array())
        for (const auto& x : *tg) trig += (trig.empty() ? "" : "/") + text(&x);
      if (trig.empty()) trig = "无(降级形态)";
      std::string target =
          truthy(at(tk, "action_ok")) ? "目标在" : "目标丢:" + or_placeholder(at(tk, "action_cmd"), "—");
      L.push_back("任务 " + name + ":已注册 · rev " + rev_s + mismatch + " · 触发 " + trig + " · " + target +
                  " · 上次 " + or_placeholder(at(tk, "last_run"), "—") + "(" +
                  or_placeholder(at(tk, "last_result"), "—") + ")");
    }
  if (const Json* n = at(self, "notify"); n && n->is_object() && !n->empty())
    L.push_back(std::string("通知:") + words.notify_identity_label + " " + text(at(*n, "aumid")) +
                (truthy(at(*n, "aumid_registered")) ? "已注册" : "未注册") + " · 深链协议" +
                (truthy(at(*n, "protocol_registered")) ? "已注册" : "未注册"));
  if (std::string e = join_errors(at(self, "errors")); !e.empty()) L.push_back("采集失败:" + e);

  if (at(b, "net")) {
    const Json& net = region("net");
    L.push_back("");
    L.push_back("── 网络(实时)──");
    const Json* lat = at(net, "latency_ms");
    L.push_back("解析:" + or_placeholder(at(net, "dns_resolved"), "失败") + " · TCP:" +
                (truthy(at(net, "tcp")) ? "通" : "不通") + " · HTTP:" + or_placeholder(at(net, "http"), "失败") +
                " · 延迟 " + (!lat || lat->is_null() ? std::string("?") : text(lat)) +
                "ms · 出口网卡:" + or_placeholder(at(net, "route_iface"), "—"));
    if (std::string e = join_errors(at(net, "errors")); !e.empty()) L.push_back("采集失败:" + e);
  }
  if (at(b, "server")) {
    const Json& sv = region("server");
    L.push_back("");
    L.push_back("── 服务器(怎么看待这台机器)──");
    const Json* ck = at(sv, "chkstatus");
    std::string line = "会话探测:" + or_placeholder(ck ? at(*ck, "state") : nullptr, "?");
    if (ck && !absent(at(*ck, "raw_head"))) line += "(" + text(at(*ck, "raw_head")) + ")";
    L.push_back(line);
    if (const Json* lv = at(sv, "last_verdict"); lv && lv->is_object() && !lv->empty()) {
      L.push_back("最近判定:" + text(at(*lv, "ts")) + " " + text(at(*lv, "rej")) + " · " + text(at(*lv, "msga")));
      if (!absent(at(*lv, "server_view_ip"))) L.push_back("服务器视角 IP:" + text(at(*lv, "server_view_ip")));
    }
    if (std::string e = join_errors(at(sv, "errors")); !e.empty()) L.push_back("采集失败:" + e);
  }
  if (!absent(at(b, "summary"))) {
    L.push_back("");
    L.push_back("── 最近七天 ──");
    L.push_back(text(at(b, "summary")));
  }
  if (const Json* logs = at(b, "logs"); logs && logs->is_array())
    for (const auto& day : *logs) {
      L.push_back("[" + text(at(day, "date")) + "]");
      if (const Json* es = at(day, "entries"); es && es->is_array())
        for (const auto& e : *es)
          L.push_back("  " + text(at(e, "ts")) + " " + pad_level(text(at(e, "level"))) + " " + text(at(e, "text")));
    }
  if (const Json* rl = at(b, "runlog")) {
    const Json* lines = rl->is_object() ? at(*rl, "lines") : nullptr;
    size_t n = lines && lines->is_array() ? lines->size() : 0;
    const Json* om = rl->is_object() ? at(*rl, "omitted_lines") : nullptr;
    L.push_back("");
    L.push_back("── 运行日志(ronavi.log,尾 " + std::to_string(n) + " 行" +
                (absent(om) ? std::string() : " · 头部略去 " + text(om) + " 行") + ")──");
    size_t shown = std::min<size_t>(n, RUNLOG_PREVIEW_LINES);
    if (shown < n) L.push_back("(预览仅示尾 " + std::to_string(shown) + " 行,发送为全量 " + std::to_string(n) + " 行)");
    for (size_t i = n - shown; i < n; ++i) L.push_back(text(&(*lines)[i]));
  }
  if (const Json* cr = at(b, "crashes"); cr && cr->is_array() && !cr->empty()) {
    L.push_back("");
    L.push_back("── 崩溃(最近)──");
    for (const auto& c : *cr) {
      L.push_back("[" + text(at(c, "ts")) + " " + text(at(c, "proc")) + "]");
      L.push_back(utf8::trim(text(at(c, "trace"))));
    }
  }
  L.push_back("");
  L.push_back("── 版本对照 ──");
  L.push_back(std::string("本机 ") + VERSION + " · 最新 " + or_placeholder(at(b, "latest_ver"), "?"));

  std::string out;
  for (size_t i = 0; i < L.size(); ++i) {
    if (i) out += '\n';
    out += L[i];
  }
  return out;
}

}  // namespace ronavi::diagnostics
