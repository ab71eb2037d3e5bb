#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/config.h"
#include "core/diagnostics.h"
#include "core/logstore.h"
#include "core/paths.h"
#include "core/runstate.h"
#include "core/updater.h"
#include "base/files.h"
#include "base/timeutil.h"
#include "support/fake_clock.h"
#include "support/fake_ports.h"
#include "support/fake_taskstore.h"
#include "support/temp_dir.h"
#include "platform/env.h"
#include "platform/http_server.h"
#include "support/scripted_http.h"
#include "support/test_ports.h"

using namespace ronavi;
namespace fs = std::filesystem;

namespace {

// Fixes year and month, so that a test names just the day and time: local_at(21, 9, 0) is the
// 2026-12-21 09:00:00 seen in the rendered texts.
double local_at(int d, int h, int m, int s = 0) { return test::local_at(2026, 12, d, h, m, s); }

// Puts a newline between entries and none at the end, so an entry of "" gives a blank line and two
// results have to be joined with an explicit newline.
std::string lines(std::initializer_list<const char*> ls) {
  std::string out;
  // A flag is needed instead of asking whether out is empty: after a first entry of "" out is
  // still empty, yet the second entry must start on a new line. The closing part of the worked
  // example begins that way.
  bool first = true;
  for (const char* l : ls) {
    out += (first ? "" : "\n") + std::string(l);
    first = false;
  }
  return out;
}

// Holds the answers that are the same for each test here. The interfaces and WMI tables come from
// the base class, and a test that needs them fills them in.
struct Machine : test::FakeSystemInfo {
  bool tcp_ok = true;
  std::string resolve_first(const std::string& host, int) override {
    // An address resolves to itself and a name fails. The text of the error becomes the code
    // behind the stage name, so collect() lists it as "dns: not_found".
    if (host == "10.10.10.10") return host;
    throw platform::SysInfoError("not_found");
  }
  void tcp_connect(const std::string&, int, double) override {
    if (!tcp_ok) throw platform::SysInfoError("timeout");
  }
  // The build number, not the "10.0" of the version string, decides the product name: 22631 is
  // shown as "Windows 11 22631 AMD64".
  platform::OsVersion os_version() override { return {"Windows", 22631, "10.0.22631", "AMD64"}; }
  bool system_proxy_enabled() override { return true; }
  std::optional<std::string> webview2_version() override { return "131.0.2903.86"; }
  // The path is ignored, so whatever is asked for dates from 1 December, 10:00. self.installed_at
  // keeps just the date of it, "2026-12-01".
  std::optional<double> created_at(const std::string&) override { return local_at(1, 10, 0); }
};

struct World {
  test::TempDataDir dir;
  test::TestPorts test_ports;
  test::FakeClock& clock = test_ports.clock;
  test::ScriptedHttp& http = test_ports.http;
  Machine info;
  test::FakeWlan& wlan = test_ports.wlan;
  test::FakeTaskStore& tasks = test_ports.tasks;
  platform::Ports ports() const { return test_ports; }
  World() {
    clock.set(local_at(21, 9, 0));
    test_ports.use(info);
    logstore::set_clock(&clock);
    http.handler = [this](const platform::HttpRequest& r) { return route(r); };
  }
  ~World() { logstore::set_clock(nullptr); }
  std::function<platform::HttpResponse(const platform::HttpRequest&)> chk = [](const platform::HttpRequest&) {
    return test::answer(R"(dr1003({"result":1,"uid":"202312345678","v46ip":"10.1.2.3"}))");
  };
  platform::HttpResponse route(const platform::HttpRequest& r) {
    if (r.url.find("/drcom/chkstatus") != std::string::npos) return chk(r);
    if (r.url.ends_with("/version.json")) return test::answer(R"({"latest": "2.3.0"})");
    auto a = test::answer("<html>portal</html>");
    a.headers = {{"Date", platform::http_date(static_cast<long long>(clock.now()) + 2)}};
    return a;
  }
};

}  // namespace

TEST(Diagnostics, RenderOfAnEmptyBundle) {
  double now = local_at(21, 9, 0);
  EXPECT_EQ(diagnostics::render(Json::object(), now, platform::windows_wording()),
            lines({
                "若纳 v2.2.2 诊断信息",
                "生成时间:2026-12-21 09:00:00(已打码,密码永不包含)",
                "",
                "── 环境 ──",
                "系统:? · ? · WebView2 ?",
                "时钟偏差:?s · 代理:系统 False / 环境变量 False",
                "杀软:—",
                "",
                "── 自身 ──",
                "安装于:? · 进程已运行 0s",
                "",
                "── 版本对照 ──",
                "本机 2.2.2 · 最新 ?",
            }));
  EXPECT_EQ(
      diagnostics::render(Json{{"runlog", Json::object()}}, now).find("── 运行日志(ronavi.log,尾 0 行)──\n\n── 版本"),
      std::string(diagnostics::render(Json{{"runlog", Json::object()}}, now)).find("── 运行日志"));
}

TEST(Diagnostics, RenderWorkedExample) {
  Json runlog_lines = Json::array();
  for (int i = 0; i < 489; ++i) runlog_lines.push_back("line " + std::to_string(i));
  Json b = *json::parse(R"J({
    "env": {"errors": ["dns: query_failed"], "os": "Windows 11 22631 AMD64", "clock_skew_s": -1.5,
            "adapters": [{"name": "WLAN", "kind": "wifi", "ip": "10.1.2.3", "up": true, "ssid": "CampusNet"},
                         {"name": "以太网", "kind": "ethernet", "ip": null, "up": false}],
            "dns": ["10.0.0.1", "114.114.114.114"], "proxy": {"system": true, "env": false},
            "av": {"huorong": true, "qihoo360": false, "defender": true}, "webview2": "131.0.2903.86",
            "power": {"boot_at": "2026-12-21 07:30:00", "uptime_s": 5400}, "runtime": "GCC 12.2.0"},
    "self": {"errors": [], "installed_at": "2026-12-01",
             "config": {"trigger_time": "07:00", "operator": "校园电信", "heartbeat_minutes": 5, "boot_login": true,
                        "wake_login": false, "patrol_enabled": true, "patrol_interval_minutes": 30,
                        "wifi_fallback_enabled": false, "wifi_fallback_ssid": null, "vacation_silence": false,
                        "notifications": true, "master": true, "tasks_rev": 4},
             "state": {"last_settle_date": "12-21", "last_result": {"date": "12-21", "outcome": "ok"}, "cred_verified": true},
             "tasks": [{"name": "Ronavi", "registered": true, "last_run": "2026-12-21 07:00:05", "last_result": "0x0",
                        "rev": 3, "rev_match": false, "triggers": ["calendar"], "action_cmd": "C:\\Ronavi\\ronavi.exe", "action_ok": true},
                       {"name": "Ronavi-Boot", "registered": true, "last_run": null, "last_result": null,
                        "rev": 4, "rev_match": true, "triggers": [], "action_cmd": "C:\\old\\ronavi.exe", "action_ok": false},
                       {"name": "Ronavi-Wake", "registered": false, "last_run": null, "last_result": null}],
             "notify": {"aumid": "Ronavi.Ronavi", "aumid_registered": true, "protocol_registered": false},
             "proc_uptime_s": 42},
    "net": {"errors": [], "dns_resolved": "10.10.10.10", "tcp": true, "http": 200, "latency_ms": 12, "route_iface": "WLAN"},
    "server": {"errors": ["last_verdict: bad_data"], "chkstatus": {"state": "uid_online", "raw_head": "dr1003({\"uid\":\"2023…5678\"})"},
               "last_verdict": {"ts": "12-20 07:01:02", "rej": "error2", "msga": "userid error2", "server_view_ip": "10.1.2.3"}},
    "crashes": [{"ts": "2026-12-20 08:00:00", "proc": "gui", "trace": "  RuntimeError: boom\n  at main\n"}],
    "logs": [{"date": "12-21", "entries": [{"ts": "07:02:11", "level": "ok", "text": "已登录…"},
                                            {"ts": "", "level": "note", "text": "(中间略去 40 条)"},
                                            {"ts": "07:03:00", "level": "silent", "text": "静默"}]}],
    "summary": "12-20 ✗ · 12-21 ✓",
    "latest_ver": "2.3.0"
  })J");
  b["runlog"] = Json{{"bytes", 98289}, {"total_lines", 1000}, {"omitted_lines", 511}, {"lines", runlog_lines}};
  // Key order as collected: runlog before the crashes does not matter to the text.
  std::string expected = lines({
      "若纳 v2.2.2 诊断信息",
      "生成时间:2026-12-21 09:00:00(已打码,密码永不包含)",
      "",
      "── 环境 ──",
      "系统:Windows 11 22631 AMD64 · GCC 12.2.0 · WebView2 131.0.2903.86",
      "时钟偏差:-1.5s · 代理:系统 True / 环境变量 False",
      "杀软:huorong=True, qihoo360=False, defender=True",
      "开机:2026-12-21 07:30:00 · 已运行 5400s",
      "网卡 WLAN(wifi) · CampusNet · 10.1.2.3 · 在用",
      "网卡 以太网(ethernet) · 无IP · 未连接",
      "DNS:10.0.0.1 / 114.114.114.114",
      "采集失败:dns: query_failed",
      "",
      "── 自身 ──",
      "安装于:2026-12-01 · 进程已运行 42s",
      "配置:07:00 触发 · 校园电信 · 心跳 5 分钟 · 巡逻 开 · WiFi兜底 关 · 总开关 开 · 任务 rev 4",
      "状态:凭据已验证 · 最近结果 ok · 最后成功 12-21",
      "状态机快照:{\"last_settle_date\": \"12-21\", \"last_result\": {\"date\": \"12-21\", \"outcome\": \"ok\"}, "
      "\"cred_verified\": true}",
      "任务 Ronavi:已注册 · rev 3(≠ 配置 4) · 触发 calendar · 目标在 · 上次 2026-12-21 07:00:05(0x0)",
      "任务 Ronavi-Boot:已注册 · rev 4 · 触发 无(降级形态) · 目标丢:C:\\old\\ronavi.exe · 上次 —(—)",
      "任务 Ronavi-Wake:未注册",
      "通知:AUMID Ronavi.Ronavi已注册 · 深链协议未注册",
      "",
      "── 网络(实时)──",
      "解析:10.10.10.10 · TCP:通 · HTTP:200 · 延迟 12ms · 出口网卡:WLAN",
      "",
      "── 服务器(怎么看待这台机器)──",
      "会话探测:uid_online(dr1003({\"uid\":\"2023…5678\"}))",
      "最近判定:12-20 07:01:02 error2 · userid error2",
      "服务器视角 IP:10.1.2.3",
      "采集失败:last_verdict: bad_data",
      "",
      "── 最近七天 ──",
      "12-20 ✗ · 12-21 ✓",
      "[12-21]",
      "  07:02:11 OK    已登录…",
      "   NOTE  (中间略去 40 条)",
      "  07:03:00 SILENT 静默",
      "",
      "── 运行日志(ronavi.log,尾 489 行 · 头部略去 511 行)──",
      "(预览仅示尾 60 行,发送为全量 489 行)",
  });
  for (int i = 429; i < 489; ++i) expected += "\nline " + std::to_string(i);
  expected += "\n" + lines({
                         "",
                         "── 崩溃(最近)──",
                         "[2026-12-20 08:00:00 gui]",
                         "RuntimeError: boom",
                         "  at main",
                         "",
                         "── 版本对照 ──",
                         "本机 2.2.2 · 最新 2.3.0",
                     });
  EXPECT_EQ(diagnostics::render(b, local_at(21, 9, 0), platform::windows_wording()), expected);

  // Linux words: no page-engine item, no security-software line, the
  // notification identity under its Linux name.
  std::string linux_text = diagnostics::render(b, local_at(21, 9, 0), platform::linux_wording());
  EXPECT_NE(linux_text.find("\n系统:Windows 11 22631 AMD64 · GCC 12.2.0\n"), std::string::npos);
  EXPECT_NE(linux_text.find("\n通知:应用标识 Ronavi.Ronavi已注册 · 深链协议未注册\n"), std::string::npos);
  for (const char* word : {"WebView2", "杀软", "AUMID"}) EXPECT_EQ(linux_text.find(word), std::string::npos) << word;
}

// The tail is limited by bytes but cut at whole lines. With its newline a line takes 201 bytes, so
// 489 lines make 98289 bytes and a 490th would make 98490; the budget lies between the two.
TEST(Diagnostics, RunlogTailBudget) {
  std::string big;
  for (int i = 0; i < 1000; ++i) big += std::string(200, 'a') + "\n";
  Json t = diagnostics::runlog_tail(big);
  // Counts the whole input, 1000 times 201 bytes, and not the part that was kept.
  EXPECT_EQ(t["bytes"], 201000);
  EXPECT_EQ(t["total_lines"], 1000);
  EXPECT_EQ(t["omitted_lines"], 511);
  EXPECT_EQ(t["lines"].size(), 489u);
  // A last line that is longer than the budget still yields one line instead of an empty tail, and
  // "first" is counted as omitted.
  std::string huge = "first\n" + std::string(100000, 'z');
  t = diagnostics::runlog_tail(huge);
  EXPECT_EQ(t["lines"].size(), 1u);
  EXPECT_EQ(t["omitted_lines"], 1);
  // CRLF, a lone CR and LF each end one line. CRLF must not count twice, or an empty line would
  // appear between "a" and "b".
  t = diagnostics::runlog_tail("a\r\nb\rc\nd");
  EXPECT_EQ(t["lines"], Json::array({"a", "b", "c", "d"}));
}

TEST(Diagnostics, DayTrimAndKindRules) {
  std::vector<Json> day;
  for (int i = 0; i < 100; ++i) day.push_back(Json{{"ts", "07:00:00"}, {"level", "note"}, {"text", std::to_string(i)}});
  Json t = diagnostics::trim_day(day);
  ASSERT_EQ(t.size(), 61u);
  EXPECT_EQ(t[19]["text"], "19");
  EXPECT_EQ(t[20], (Json{{"ts", ""}, {"level", "note"}, {"text", "(中间略去 40 条)"}}));
  EXPECT_EQ(t[21]["text"], "60");
  struct K {
    const char *name, *desc;
    bool wireless;
    const char* kind;
  } kinds[] = {
      {"Bluetooth Network Connection", "Bluetooth Device", false, "vm"},
      {"Teredo Tunneling Pseudo-Interface", "", false, "tun"},
      {"WLAN", "Intel Wi-Fi 6 AX201", false, "wifi"},
      {"wlan0", "Corp VPN adapter", true, "tun"},
      {"eth0", "e1000e", false, "ethernet"},
      {"以太网 2", "无线网卡", false, "wifi"},
  };
  for (const auto& k : kinds) EXPECT_EQ(diagnostics::adapter_kind(k.name, k.desc, k.wireless), k.kind) << k.name;
  EXPECT_EQ(diagnostics::os_text("Windows", 0, "10.0.19045", "x86"), "Windows 10 19045 x86");
  EXPECT_EQ(diagnostics::os_text("Windows", 22000, "", "ARM64"), "Windows 11 22000 ARM64");
  std::vector<platform::Ipv4Route> routes = {
      {"10.0.0.0", "255.0.0.0", 3}, {"10.10.10.0", "255.255.255.0", 7}, {"bad", "255.255.255.255", 9}};
  EXPECT_EQ(diagnostics::route_index("10.10.10.10", routes), 7);
  EXPECT_EQ(diagnostics::route_index("10.9.9.9", routes), 3);
  EXPECT_EQ(diagnostics::route_index("portal.example", routes), std::nullopt);
  EXPECT_EQ(timeutil::parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777.0);
}

TEST(Diagnostics, SlimBundleForASuggestion) {
  World w;
  Json b = diagnostics::collect(w.ports(), Json::array({"suggestion"}));
  std::vector<std::string> keys;
  for (auto it = b.begin(); it != b.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"env", "self", "latest_ver"}));
  EXPECT_EQ(b["latest_ver"], "2.3.0");
  EXPECT_EQ(b["env"]["os"], "Windows 11 22631 AMD64");
  EXPECT_EQ(b["env"]["clock_skew_s"], 2.0);   // the portal's Date is 2 s ahead
  EXPECT_EQ(b["env"]["av"], Json::object());  // nothing registered
  EXPECT_EQ(b["self"]["installed_at"], "2026-12-01");
  std::string r = diagnostics::render(b, w.clock.now());
  EXPECT_EQ(r.find("── 网络"), std::string::npos);
  EXPECT_EQ(r.find("── 运行日志"), std::string::npos);
  Json full = diagnostics::collect(w.ports(), Json::array({"problem", "suggestion"}));
  EXPECT_TRUE(full.contains("net") && full.contains("server") && full.contains("runlog") && full.contains("logs"));
}

// The bundle copies the whole run state with its dates as "MM-DD".
TEST(Diagnostics, StateCopyShortensItsDates) {
  World w;
  ensure::RunState s;
  s.last_settle_date = "2026-12-20";
  s.last_unreachable_date = "";
  s.last_result = ensure::LastResult{"2026-12-21", "07:01", 1, ensure::ResultOutcome::ok};
  s.notify_sent.set("success", {"2026-12-21", 1.5});
  s.creds_missing_date = "2026-12-19";  // not among the shortened ones
  s.as_found["newer_key"] = "kept";
  ensure::save_state(s);
  Json b = diagnostics::collect(w.ports(), Json::array({"suggestion"}));
  const Json& st = b["self"]["state"];
  EXPECT_EQ(st["last_settle_date"], "12-20");
  EXPECT_EQ(st["last_unreachable_date"], nullptr);
  EXPECT_EQ(json::dump_compact(st["last_result"]),
            R"({"date": "12-21", "time": "07:01", "tries": 1, "outcome": "ok"})");
  EXPECT_EQ(json::dump_compact(st["notify_sent"]), R"({"success": {"date": "12-21", "ts": 1.5}})");
  EXPECT_EQ(st["creds_missing_date"], "2026-12-19");
  EXPECT_EQ(st["newer_key"], "kept");
  EXPECT_EQ(st.size(), 15u);
}

TEST(Diagnostics, VersionComesFromTheUpdatersManifestAddress) {
  World w;
  std::vector<platform::HttpRequest> seen;
  w.http.handler = [&](const platform::HttpRequest& r) {
    seen.push_back(r);
    if (r.url == "http://127.0.0.1:9/m.json") return test::answer(R"({"latest": "3.0.0-rc.1-with-a-long-tail"})");
    return w.route(r);
  };
  platform::env_set("RONAVI_UPDATE_URL", "http://127.0.0.1:9/m.json");
  Json b = diagnostics::collect(w.ports(), Json::array({"suggestion"}));
  platform::env_unset("RONAVI_UPDATE_URL");
  EXPECT_EQ(b["latest_ver"], "3.0.0-rc.1-with-a-lo");  // cut to 20 characters
  auto manifest = std::find_if(seen.begin(), seen.end(), [](const auto& r) { return r.url.ends_with("/m.json"); });
  ASSERT_NE(manifest, seen.end());
  EXPECT_EQ(platform::find_header(manifest->headers, "User-Agent"), updater::DESKTOP_UA());
  EXPECT_TRUE(std::none_of(seen.begin(), seen.end(), [](const auto& r) { return r.url.ends_with("/version.json"); }));
}

TEST(Diagnostics, FullBundleAgainstAFakeMachine) {
  World w;
  w.info.interfaces = {
      platform::NetInterface{"WLAN",
                             "Intel Wi-Fi 6",
                             71,
                             true,
                             false,
                             std::string("10.1.2.3"),
                             {"10.0.0.1", "127.0.0.53", "fe80::1", "10.0.0.1"},
                             7},
      platform::NetInterface{"eth0", "e1000e", 6, false, true, std::string("192.168.1.5"), {"114.114.114.114"}, 3}};
  w.wlan.ssid = "CampusNet";
  w.info.routes = {{"10.0.0.0", "255.0.0.0", 3}, {"10.10.10.0", "255.255.255.0", 7}};
  w.info.antivirus = {"Some Shield"};
  w.chk = [](const platform::HttpRequest&) { return test::answer("bad request 202312345678", 400); };
  config::save(Json{{"uid", "202312345678"}, {"url", "http://10.10.10.10"}});
  std::string uid = "202312345678";
  logstore::append("fail", "登录被拒:" + uid, local_at(20, 7, 1),
                   Json{{"rej", "error2"}, {"body_head", "userid error2"}});
  logstore::append("ok", "已登录 · 2023…5678", local_at(21, 7, 2));
  std::ofstream(paths::run_log_path()) << "2026-12-21 07:00:00 [INFO] ronavi.core.ensure: uid=" << uid << "\n";

  Json b = diagnostics::collect(w.ports(), Json::array({"problem"}));
  const Json& env = b["env"];
  EXPECT_EQ(env["adapters"][0]["kind"], "wifi");
  EXPECT_FALSE(env["adapters"][0].contains("ssid"));  // down: no SSID shown
  EXPECT_EQ(env["dns"], Json::array({"10.0.0.1", "114.114.114.114"}));
  EXPECT_EQ(env["av"], (Json{{"huorong", false}, {"qihoo360", false}, {"defender", false}}));
  EXPECT_EQ(env["proxy"]["system"], true);
  EXPECT_EQ(b["net"]["route_iface"], "WLAN");
  EXPECT_EQ(b["net"]["http"], 200);
  EXPECT_EQ(b["net"]["tcp"], true);
  EXPECT_EQ(b["server"]["chkstatus"]["state"], "no_session");
  EXPECT_EQ(b["server"]["errors"], Json::array());
  EXPECT_EQ(b["server"]["last_verdict"]["ts"], "12-20 07:01:00");
  EXPECT_EQ(b["server"]["last_verdict"]["msga"], "userid error2");
  EXPECT_EQ(b["summary"], "12-20 ✗ · 12-21 ✓");
  EXPECT_EQ(diagnostics::last_fail_when(w.clock), "12-20 07:01");
  const std::string text = json::dump_compact(b) + diagnostics::render(b, w.clock.now());
  EXPECT_EQ(text.find(uid), std::string::npos);
  EXPECT_NE(text.find("2023…5678"), std::string::npos);

  w.info.tcp_ok = false;
  config::save(Json{{"uid", ""}, {"url", "http://portal.campus.example:8080"}});
  b = diagnostics::collect(w.ports(), Json::array({"problem"}));
  EXPECT_TRUE(b["net"]["route_iface"].is_null());
  EXPECT_EQ(b["net"]["errors"], Json::array({"dns: not_found", "tcp: timeout"}));
}

TEST(Diagnostics, SessionCheckReadsUidOrElseDDDDD) {
  struct Case {
    const char* body;
    const char* state;
  } const cases[] = {
      {R"(dr1003({"uid":"202312345678"}))", "uid_online"},
      {R"(dr1003({"uid":"","DDDDD":"202312345678"}))", "uid_online"},
      {R"(dr1003({"uid":"  ","DDDDD":"202312345678"}))", "uid_online"},
      {R"(dr1003({"uid":null,"DDDDD":"202312345678"}))", "uid_online"},
      {R"(dr1003({"DDDDD":"202312345678"}))", "uid_online"},
      {R"(dr1003({"uid":"","DDDDD":" "}))", "no_session"},
      {R"(dr1003({"uid":""}))", "no_session"},
      {R"(dr1003({"result":1}))", "no_session"},
  };
  for (const auto& c : cases) {
    World w;
    std::string body = c.body;
    w.chk = [body](const platform::HttpRequest&) { return test::answer(body); };
    config::save(Json{{"uid", "202312345678"}, {"url", "http://10.10.10.10"}});
    Json b = diagnostics::collect(w.ports(), Json::array({"problem"}));
    EXPECT_EQ(b["server"]["chkstatus"]["state"], c.state) << c.body;
  }
}
