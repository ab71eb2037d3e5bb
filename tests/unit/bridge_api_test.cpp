// The bridge's method surface: dispatch, envelopes, the simple methods,
// settings and tasks (presence reports, risk window, patrol), the reset.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "app/envelope.h"
#include "core/logstore.h"
#include "core/runstate.h"
#include "base/files.h"
#include "platform/wording.h"
#include "support/bridge_world.h"

using namespace ronavi;
namespace fs = std::filesystem;
using app::envelope::rejection_envelope;

namespace {

const char* UID = "2023123456";
const char* PW = "pw-1234";

Json fail(const char* code, const std::string& msg) { return Json{{"ok", false}, {"code", code}, {"message", msg}}; }

class WindowDouble : public app::WindowControl {
 public:
  int minimized = 0, closed = 0;
  bool throw_on_close = false;
  void minimize() override { ++minimized; }
  void close() override {
    // Counts before throwing, so a test can tell that a failed close was attempted.
    ++closed;
    if (throw_on_close) throw std::runtime_error("gone");
  }
  void present() override {}
  bool visible() const override { return true; }
};

class BridgeApi : public ::testing::Test {
 protected:
  test::BridgeWorld w;
  // Keeps only the schedule events that carry task_ok, in the order they were sent; other changes
  // on the same channel don't disturb the counts.
  std::vector<Json> task_reports() {
    std::vector<Json> out;
    for (const auto& p : w.payloads("schedule:changed"))
      if (p.contains("task_ok")) out.push_back(p);
    return out;
  }
};

}  // namespace

TEST(Envelope, Builders) {
  using namespace app::envelope;
  EXPECT_EQ(ok(), (Json{{"ok", true}, {"data", Json::object()}}));
  // An empty reason leaves the key out altogether, as the comparison with fail() shows.
  EXPECT_EQ(err("INTERNAL", "x", ""), fail("INTERNAL", "x"));
  EXPECT_EQ(err("AUTH_REJECTED", "x", "bound")["reason"], "bound");
  // The wait shown is capped at 30 seconds: 120 becomes 30 and 8 stays 8. A throttling text
  // without a number also gives 30. A wait alone is enough for the throttled reason, even with an
  // empty message. Unrecognised text is passed through without a reason, and the fallback appears
  // only when there is neither text nor wait.
  struct Case {
    std::string msg;
    std::optional<long long> waitsec;
    std::string suffix;
    std::string message;
    std::optional<std::string> reason;
  } cases[] = {
      {"", 120, "", "校园网侧让等 30 秒再试", "throttled"},
      {"", 8, "", "校园网侧让等 8 秒再试", "throttled"},
      {"请稍后再试", std::nullopt, "", "校园网侧让等 30 秒再试", "throttled"},
      {"请等待12秒后再试", 12, "", "校园网侧让等 12 秒再试", "throttled"},
      {"", 8, restore_suffix(false), "校园网侧让等 8 秒再试;网先断着,输对马上通", "throttled"},
      {"userid error2", std::nullopt, restore_suffix(true), "密码不对,改一下再试;已用旧密码把网接回来了,改对再点一次",
       "wrong_password"},
      {"Limit Users Err.", std::nullopt, "",
       "这个学号已在别的设备上登录(比如在别处登过没下线),那边下线后若纳会自动登好", "limit_users"},
      {"ldap auth error", std::nullopt, "", "ldap auth error", std::nullopt},
      {"", std::nullopt, "", "FALLBACK", std::nullopt},
  };
  for (const auto& c : cases) {
    Json e = rejection_envelope(c.msg, c.waitsec, "FALLBACK", c.suffix);
    EXPECT_EQ(e["code"], "AUTH_REJECTED");
    EXPECT_EQ(e["message"], c.message) << c.msg;
    if (c.reason)
      EXPECT_EQ(e["reason"], *c.reason);
    else
      EXPECT_FALSE(e.contains("reason")) << e.dump();
  }
}

TEST_F(BridgeApi, DispatchKnowsThePageMethodsOnly) {
  const char* names[] = {"probe",
                         "identify",
                         "login",
                         "loginCancel",
                         "scanWifi",
                         "connectWifi",
                         "getConfig",
                         "saveConfig",
                         "masterToggle",
                         "taskStatus",
                         "networkTriggerStatus",
                         "rebuildTask",
                         "diagnose",
                         "logs",
                         "recentResult",
                         "feedbackSend",
                         "feedbackDiag",
                         "feedbackPendingStatus",
                         "winMinimize",
                         "winClose",
                         "openSelfService",
                         "openBoard",
                         "checkUpdate",
                         "startUpdate",
                         "installUpdate",
                         "skipUpdate",
                         "resetData"};
  for (const char* n : names) EXPECT_TRUE(app::RonaviApi::is_page_method(n)) << n;
  for (const char* n : {"emit", "call", "attach_window", "Probe", "probe ", "", "report_task_state"})
    EXPECT_FALSE(app::RonaviApi::is_page_method(n)) << n;
  EXPECT_EQ(w.call("emit")["code"], "INTERNAL");
  // The update and feedback methods answer through their own module.
  EXPECT_EQ(w.call("feedbackSend", Json{{"kind", Json::array()}})["code"], "FB_VALIDATION");
  EXPECT_EQ(w.call("checkUpdate")["data"]["state"], "current");  // no window shown: no request
  EXPECT_EQ(w.call("feedbackPendingStatus")["data"]["pending"], 0);
}

TEST_F(BridgeApi, UnexpectedFailureIsAnEnvelopeAndALogLine) {
  ensure::RunState s;
  s.last_result = ensure::LastResult{"2026-13-45", "07:01", 0, std::nullopt};
  ensure::save_state(s);
  EXPECT_EQ(w.call("recentResult"), fail("INTERNAL", "昨晚的记录读不出来"));
  EXPECT_TRUE(w.logs.contains("ERROR ronavi.app.api: api.recentResult"));
}

TEST_F(BridgeApi, SimpleQueries) {
  w.set_up(UID, PW);
  w.portal.add_account(UID, PW);
  w.portal.set_session(UID);
  const platform::Wording& words = platform::wording();
  EXPECT_EQ(w.call("probe")["data"],
            (Json{{"configured", true},
                  {"net", {{"state", "logged_in"}, {"ssid", "CampusNet"}, {"server", "127.0.0.1"}}},
                  {"words", {{"vault_name", words.vault_name}, {"task_fix", words.task_fix}}}}));
  EXPECT_EQ(w.call("identify")["data"], (Json{{"uid", UID}, {"source", "chkstatus"}}));
  EXPECT_EQ(w.call("getConfig")["data"], config::to_bridge(config::load()));

  // Portal unreachable: the number comes from the configuration, or none.
  w.configure(Json{{"url", test::PortalFixture::closed_base_url()}});
  EXPECT_EQ(w.call("identify")["data"], (Json{{"uid", UID}, {"source", "config"}}));
  w.configure(Json{{"uid", ""}, {"url", test::PortalFixture::closed_base_url()}});
  EXPECT_EQ(w.call("identify")["data"], (Json{{"uid", nullptr}, {"source", "none"}}));
}

TEST_F(BridgeApi, RecentResultWording) {
  double now = w.clock.now();
  auto day = [&](int back) { return timeutil::date_str(now - back * 86400.0); };
  EXPECT_EQ(w.call("recentResult")["data"], (Json{{"when", nullptr},
                                                  {"time", nullptr},
                                                  {"tries", 0},
                                                  {"outcome", "none"},
                                                  {"verified", false},
                                                  {"vault_state", "ok"}}));
  struct Case {
    std::string date;
    Json when;
  } cases[] = {{day(0), "今早"}, {day(1), "昨天"}, {"2026-09-03", "9月3日"}, {"", nullptr}};
  for (const auto& c : cases) {
    ensure::RunState s;
    s.cred_verified = true;
    s.last_result = ensure::LastResult{c.date, "07:01", 2, ensure::ResultOutcome::ok};
    ensure::save_state(s);
    EXPECT_EQ(w.call("recentResult")["data"], (Json{{"when", c.when},
                                                    {"time", "07:01"},
                                                    {"tries", 2},
                                                    {"outcome", "ok"},
                                                    {"verified", true},
                                                    {"vault_state", "ok"}}));
  }
}

TEST_F(BridgeApi, LogsClampTheDays) {
  // Writes one line on each of 100 days, more than the cap of 90, so the last check measures the
  // cap and not a lack of data.
  for (int i = 0; i < 100; ++i) logstore::append("ok", "line", w.clock.now() - i * 86400.0);
  auto groups = [&](const Json& p) { return w.call("logs", p)["data"]["days"].size(); };
  // Missing or zero days means the default of 14; 3 is taken as given, and 500 is cut to 90.
  EXPECT_EQ(groups(nullptr), 14u);
  EXPECT_EQ(groups(Json{{"days", 0}}), 14u);
  EXPECT_EQ(groups(Json{{"days", 3}}), 3u);
  EXPECT_EQ(groups(Json{{"days", 500}}), 90u);
}

TEST_F(BridgeApi, WifiMethods) {
  w.wlan.scan_result.seen = {{"CampusNet", 90}, {"Cafe", 20}};
  EXPECT_EQ(w.call("scanWifi")["data"]["networks"],
            (Json::array({{{"ssid", "CampusNet"}, {"signal", "strong"}}, {{"ssid", "Cafe"}, {"signal", "weak"}}})));
  w.wlan.scan_result.run.ran = false;
  w.wlan.scan_result.run.error = "nmcli missing";
  Json r = w.call("scanWifi");
  EXPECT_EQ(r["code"], "WIFI_SCAN_FAILED");
  EXPECT_TRUE(r["message"].get<std::string>().starts_with("扫不到附近网络(")) << r.dump();

  EXPECT_EQ(w.call("connectWifi", Json{{"ssid", "   "}}), fail("WIFI_CONNECT_FAILED", "没有指定要连的网络"));
  EXPECT_TRUE(w.events.empty());

  w.configure();
  w.wlan.ssid.reset();
  w.wlan.profiles = {"Dorm"};
  w.wlan.on_connect = [](test::FakeWlan& wl) { wl.ssid = "Dorm"; };
  r = w.call("connectWifi", Json{{"ssid", " Dorm "}});
  EXPECT_EQ(r["data"], (Json{{"connected", true}, {"ssid", "Dorm"}}));
  EXPECT_EQ(w.events.front().payload, (Json{{"phase", "connecting_wifi"}}));
  EXPECT_EQ(w.payloads("net:state"), (std::vector<Json>{Json{{"state", "not_logged_in"}, {"ssid", "Dorm"}}}));

  w.wlan.on_connect = nullptr;
  w.wlan.ssid.reset();
  EXPECT_EQ(w.call("connectWifi", Json{{"ssid", "Dorm"}}), fail("WIFI_CONNECT_TIMEOUT", "连了一会儿没连上,再试一次"));
}

TEST_F(BridgeApi, WindowAndBrowser) {
  EXPECT_EQ(w.call("winClose"), app::envelope::ok());  // no window yet
  auto win = std::make_shared<WindowDouble>();
  w.api->attach_window(win);
  EXPECT_EQ(w.call("winMinimize"), app::envelope::ok());
  // A window that throws on close still gives the page a success; the failure goes to the log.
  win->throw_on_close = true;
  EXPECT_EQ(w.call("winClose"), app::envelope::ok());
  EXPECT_EQ(win->minimized, 1);
  EXPECT_EQ(win->closed, 1);
  EXPECT_TRUE(w.logs.contains("api.winClose 失败"));

  EXPECT_EQ(w.call("openSelfService"), app::envelope::ok());
  EXPECT_EQ(w.call("openBoard"), app::envelope::ok());
  ASSERT_EQ(w.desktop.opened.size(), 2u);
  EXPECT_NE(w.desktop.opened[0].find("/Cas/Login?appid="), std::string::npos);
  EXPECT_TRUE(w.desktop.opened[1].ends_with("/zh"));
  // Here the desktop refuses to open the address, which does reach the page as an error.
  w.desktop.answer = false;
  EXPECT_EQ(w.call("openBoard"), fail("INTERNAL", "浏览器没能打开,再试一次"));
}

TEST(Desktop, OnlyPlainWebAddressesGoToTheBrowser) {
  for (const char* u : {"https://a.example/zh", "http://10.0.0.1/x?y=1"}) EXPECT_TRUE(platform::browser_url(u)) << u;
  for (const char* u :
       {"file:///etc/passwd", "-x https://a", "https://", "https:///x", "https://a b", "javascript:1", "https://a\n"})
    EXPECT_FALSE(platform::browser_url(u)) << u;
}

// --- settings and tasks ---------------------------------------------------------

TEST_F(BridgeApi, SaveConfigValidationTexts) {
  // Each patch breaks one rule: a time out of range, a number outside its set, a boolean in place
  // of a number, text in place of a switch, an unknown operator, and a blank network name.
  struct Case {
    Json patch;
    std::string message;
  } cases[] = {
      {{{"trigger_time", "25:00"}}, "时间格式应为 HH:MM(00:00–23:59)"},
      {{{"heartbeat_minutes", 7}}, "heartbeat_minutes 只能取 5/10/15"},
      {{{"login_retries", true}}, "login_retries 只能取 1/3/5"},
      {{{"boot_login", "yes"}}, "boot_login 应为开关值"},
      {{{"operator", "电信"}}, "运营商只能选 校园用户/校园电信/校园联通/校园其他/中国移动/中国广电"},
      {{{"wifi_fallback_ssid", "  "}}, "兜底网络需从扫描列表选择"},
  };
  // Compared after the whole loop: a refused patch must leave the stored configuration as it was
  // and start no background alignment.
  Json before = config::load();
  for (const auto& c : cases) EXPECT_EQ(w.call("saveConfig", c.patch), fail("SAVE_FAILED", c.message)) << c.patch;
  EXPECT_EQ(config::load(), before);
  EXPECT_TRUE(w.spawned.empty());

  // Unknown keys and a patch that is not an object change nothing and save.
  Json r = w.call("saveConfig", Json{{"uid", "999"}, {"url", "http://evil"}, {"trigger_time", "06:40"}});
  EXPECT_EQ(r["data"]["trigger_time"], "06:40");
  EXPECT_EQ(config::load()["uid"], "");
  EXPECT_EQ(config::load()["url"], before["url"]);
  EXPECT_EQ(w.call("saveConfig", Json::array({1}))["ok"], true);

  // Before first setup no task is touched, and the presence counts as in place.
  EXPECT_TRUE(w.store.created.empty());
  // Two saves went through, the object and the array, and each started an alignment; the six
  // refused ones started none.
  EXPECT_EQ(w.spawned, (std::vector<std::string>{"ronavi-align", "ronavi-align"}));
  // The second alignment finds the same state as the first, so two runs give a single report.
  EXPECT_EQ(task_reports(), (std::vector<Json>{Json{{"master", true}, {"trigger_time", "06:40"}, {"task_ok", true}}}));
  EXPECT_TRUE(w.logs.contains("api: 首装未完成,暂不建任务(等 login 存凭据后再对齐)"));
}

TEST_F(BridgeApi, SaveConfigWriteFailure) {
  // The inner x keeps the folder from being empty, so a plain remove could not clear the way for
  // the file either.
  fs::create_directories(w.dir / "config_v2.json" / "x");  // a folder where the file goes
  EXPECT_EQ(w.call("saveConfig", Json{{"trigger_time", "06:40"}}), fail("SAVE_FAILED", "设置没存上,再试一次"));
  EXPECT_TRUE(w.logs.contains("api.saveConfig: 落盘失败: "));
}

TEST_F(BridgeApi, ReconcileReportsOncePerChangeAndTheRiskWindowCatchesALateRemoval) {
  w.set_up(UID, PW);
  w.call("saveConfig", Json{{"boot_login", true}});
  w.call("saveConfig", Json{{"boot_login", true}});
  EXPECT_EQ(task_reports().size(), 1u);
  EXPECT_EQ(w.store.tasks.size(), 3u);  // main, boot, network

  // Security software takes the main task away during the 30 s after a rebuild.
  w.store.tasks.clear();
  w.sleeper.on_sleep = [&](double s) {
    if (s == app::RISK_WINDOW_S) w.store.tasks.erase("Ronavi");
  };
  Json r = w.call("rebuildTask");
  EXPECT_EQ(r["data"], (Json{{"ok", true}, {"changed", true}}));
  EXPECT_EQ(task_reports().back()["task_ok"], false);
  EXPECT_EQ(task_reports().size(), 2u);
  EXPECT_TRUE(w.logs.contains("api: 风险窗复测发现任务又不在岗: ['Ronavi']"));
  ASSERT_EQ(w.toaster.shown(), 1u);  // task_lost
}

TEST_F(BridgeApi, RebuildTask) {
  w.configure();
  EXPECT_EQ(w.call("rebuildTask"), fail("NOT_CONFIGURED", "还没完成首次开启,先去开启每日自动登录"));

  w.set_up(UID, PW);
  w.store.accept = [](const platform::TaskSpec&) { return false; };
  Json r = w.call("rebuildTask");
  EXPECT_EQ(r["data"], (Json{{"ok", false}, {"changed", false}}));
  EXPECT_EQ(std::count(w.store.created.begin(), w.store.created.end(), "Ronavi"), 3);
  EXPECT_EQ(w.toaster.shown(), 1u);  // task_blocked, once
  EXPECT_EQ(task_reports().back()["task_ok"], false);
  EXPECT_EQ(std::count(w.spawned.begin(), w.spawned.end(), "ronavi-risk-window"), 0);
}

TEST_F(BridgeApi, MasterToggleAndTaskStatus) {
  w.set_up(UID, PW);
  EXPECT_EQ(w.call("masterToggle", true)["data"], (Json{{"master", true}}));
  EXPECT_EQ(w.store.tasks.size(), 3u);
  w.store.runtime["Ronavi"] = {std::string("12-21 07:00:05"), std::string("0x0")};
  Json st = w.call("taskStatus")["data"];
  EXPECT_EQ(st["ok"], true);
  EXPECT_FALSE(st.contains("degraded"));
  EXPECT_EQ(st["tasks"], (Json::array({{{"name", "Ronavi"}, {"last_run", "12-21 07:00:05"}},
                                       {{"name", "Ronavi-Boot"}, {"last_run", nullptr}},
                                       {{"name", "Ronavi-Wake"}, {"last_run", nullptr}},
                                       {{"name", "Ronavi-Patrol"}, {"last_run", nullptr}}})));
  w.store.tasks.erase("Ronavi-Boot");
  ensure::RunState s;
  s.task_fail_streak->set("Ronavi-Boot", 3);
  ensure::save_state(s);
  st = w.call("taskStatus")["data"];
  EXPECT_EQ(st["ok"], false);
  EXPECT_EQ(st["degraded"], Json::array({"Ronavi-Boot"}));

  EXPECT_EQ(w.call("networkTriggerStatus")["data"], (Json{{"wanted", true}, {"ok", true}}));
  w.store.tasks.erase("Ronavi-Network");
  EXPECT_EQ(w.call("networkTriggerStatus")["data"], (Json{{"wanted", true}, {"ok", false}}));

  EXPECT_EQ(w.call("masterToggle", Json{{"on", false}})["data"], (Json{{"master", false}}));
  EXPECT_TRUE(w.store.tasks.empty());
  EXPECT_EQ(w.call("taskStatus")["data"], (Json{{"ok", true}, {"note", "off"}}));
  EXPECT_EQ(w.call("networkTriggerStatus")["data"], (Json{{"wanted", false}, {"ok", false}}));
  EXPECT_EQ(w.call("masterToggle", Json{{"on", 1}})["data"]["master"], true);
}

TEST_F(BridgeApi, PatrolReportsLostTasksAndStopsOnItsFlag) {
  std::atomic<bool> stop{false};
  w.configure(Json{{"master", false}});
  int sleeps = 0;
  w.sleeper.on_sleep = [&](double) {
    if (++sleeps == 180) stop = true;  // three beats
  };
  w.api->task_patrol_loop(stop);
  EXPECT_EQ(w.sleeper.total(), 180.0);
  EXPECT_TRUE(w.store.queried.empty());  // master off: nothing checked
  EXPECT_TRUE(task_reports().empty());

  w.set_up(UID, PW, Json{{"master", true}});
  w.bridge().reconcile_and_report(config::load());
  w.clear_events();
  ensure::write_heartbeat(w.clock);
  w.bridge().task_patrol_beat();
  EXPECT_TRUE(task_reports().empty());  // in place, as reported before
  w.clock.advance(ensure::HEARTBEAT_STALE_S + 60);
  w.bridge().task_patrol_beat();
  EXPECT_EQ(task_reports().back()["task_ok"], false);
  EXPECT_TRUE(w.logs.contains("api: 巡检发现任务不在岗: —(心跳停摆)"));
}

TEST_F(BridgeApi, StartupReconcileWaitsThenBuildsAndReports) {
  w.api->startup_reconcile();
  EXPECT_EQ(w.sleeper.sleeps, (std::vector<double>{1.5}));
  EXPECT_TRUE(w.events.empty());  // not set up: nothing touched or reported

  w.set_up(UID, PW);
  w.api->startup_reconcile();
  EXPECT_EQ(w.store.tasks.size(), 3u);
  EXPECT_EQ(task_reports().size(), 1u);
  EXPECT_TRUE(w.spawned.empty());  // no risk window after this one
}

// --- reset ----------------------------------------------------------------------

TEST_F(BridgeApi, ResetRemovesOwnFilesAndLeavesForeignOnesAlone) {
  w.set_up(UID, PW);
  w.portal.add_account(UID, PW);
  logsetup::setup();  // the engineering log open, as in the GUI
  Logger{"t"}.info("before reset");
  logstore::append("ok", "line");
  ensure::write_heartbeat(w.clock);
  crashlog::record_trace("trace");
  fs::create_directories(w.dir / "logs");
  std::ofstream(w.dir / "notes.txt") << "mine";
  std::ofstream(w.dir / "logs" / "other.txt") << "mine";
  fs::create_directories(w.dir / "updates");
  for (const char* pkg : {"ronavi-setup-2.3.0.exe", "ronavi_2.3.0_amd64.deb", "pending_installer.json"})
    std::ofstream(w.dir / "updates" / pkg) << "x";
  ASSERT_TRUE(fs::exists(w.dir / "ronavi.log"));
  w.store.tasks["Ronavi"] = platform::TaskSpec{};
  w.store.tasks["Ronavi-Network"] = platform::TaskSpec{};

  EXPECT_EQ(w.call("resetData"), app::envelope::ok(Json{{"cleared", true}}));
  EXPECT_TRUE(w.creds.entries.empty());
  EXPECT_TRUE(w.store.tasks.empty());  // nothing left to start a run without an account
  for (const char* gone : {"config_v2.json", "config_v2.backup.json", "ensure_state.json", "heartbeat.json",
                           "vault_backup.json", "vault_state.json", "ronavi.log", "crashes", "updates"})
    EXPECT_FALSE(fs::exists(w.dir / gone)) << gone;
  EXPECT_TRUE(fs::exists(w.dir / "notes.txt"));
  EXPECT_TRUE(fs::exists(w.dir / "logs" / "other.txt"));
  EXPECT_TRUE(fs::exists(w.dir / "app" / "ronavi"));
  logsetup::shutdown();
}

TEST(BridgeReset, OnlyOwnFilesLeftMeansTheDirectoryGoes) {
  test::BridgeWorld w;
  // Uses a subfolder as the data directory, because the world's own folder also holds other things
  // and would not end up empty. The variable must be set before set_up, so that the files land in
  // the subfolder.
  fs::path data = w.dir / "data";
  platform::env_set("RONAVI_DATA_DIR", data.string());
  w.set_up(UID, PW);
  logstore::append("ok", "line");
  logsetup::setup();
  Logger{"t"}.info("open");
  EXPECT_EQ(w.call("resetData")["ok"], true);
  // With nothing foreign inside, the reset removes the directory too, even though the log was open
  // when it began.
  EXPECT_FALSE(fs::exists(data));
  logsetup::shutdown();
  // Points the variable back at the world's folder before the world is destroyed at the end of the
  // test.
  platform::env_set("RONAVI_DATA_DIR", w.dir.str());
}
