#include <gtest/gtest.h>
#include <optional>
#include "platform/env.h"
#include "core/crashlog.h"
#include <thread>

#include <climits>
#include <deque>
#include <filesystem>

#include "core/ensure.h"
#include "core/logstore.h"
#include "core/runstate.h"
#include "base/files.h"
#include "base/timeutil.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

using namespace ronavi;

namespace ronavi::ensuretest {
// Outside the anonymous namespace, so the stack names them.
[[gnu::noinline]] Json config_reader_level_three() { throw std::runtime_error("deep fault 13800138000"); }
// Without inlining, each level stays a function of its own between the thrower and the load_config
// lambda, which puts the throw a few calls deep.
[[gnu::noinline]] Json config_reader_level_two() {
  Json j = config_reader_level_three();
  return j;
}
[[gnu::noinline]] Json config_reader_level_one() {
  Json j = config_reader_level_two();
  return j;
}
}  // namespace ronavi::ensuretest

namespace {

double at(int y, int mo, int d, int h, int mi) { return test::local_at(y, mo, d, h, mi); }

drcom::LoginResult verdict(drcom::Verdict result, const std::string& msg = "", Json payload = nullptr,
                           std::optional<int> waitsec = std::nullopt) {
  drcom::LoginResult r;
  r.result = result;
  r.msg = msg;
  r.payload = payload;
  if (result != drcom::Verdict::unreachable) r.http = 200;
  r.waitsec = waitsec;
  return r;
}

// A scripted world around one run.
struct World {
  test::FakeClock clock{at(2026, 12, 20, 7, 20)};
  Json cfg;
  std::optional<std::string> password = "pw-secret";
  std::deque<detect::ProbeState> probes;  // states, one per probe; empty: not_logged_in
  std::optional<std::string> online_uid;
  std::deque<loginretry::RetryOutcome> logins;
  std::optional<std::string> ssid = "CampusNet";
  bool connect_ok = true;
  bool task_ok = true;
  int gate_waits = 0, task_lost = 0;
  std::vector<std::string> connects;
  std::vector<ensure::NotifyFacts> notices;
  std::vector<std::string> toasts;
  ensure::Deps deps{clock};

  World() {
    cfg = Json::object();
    cfg["trigger_time"] = "07:00";
    cfg["master"] = true;
    cfg["notifications"] = true;
    cfg["uid"] = "202312345678";
    cfg["operator"] = "校园用户";
    cfg["url"] = "http://10.0.0.1";
    deps.load_config = [this] { return cfg; };
    deps.get_password = [this](const std::string&) { return password; };
    deps.probe = [this](const Json&) {
      detect::ProbeResult p{detect::ProbeState::not_logged_in, "", std::nullopt, "portal"};
      if (!probes.empty()) {
        p.state = probes.front();
        probes.pop_front();
      }
      return p;
    };
    deps.wait_for_gate = [this](const Json&) { ++gate_waits; };
    deps.chkstatus_uid = [this](const Json&) { return online_uid; };
    deps.login_loop = [this](const Json&, const std::string&, const std::string&) {
      loginretry::RetryOutcome o{verdict(drcom::Verdict::success), 1};
      if (!logins.empty()) {
        o = logins.front();
        logins.pop_front();
      }
      return o;
    };
    deps.current_ssid = [this] { return ssid; };
    deps.wifi_connect = [this](const std::string& s) {
      connects.push_back(s);
      return connect_ok;
    };
    deps.main_task_in_place = [this] { return task_ok; };
    deps.task_lost_notice = [this](const Json&) { ++task_lost; };
    deps.apply_notify = [this](const Json&, ensure::RunState& state, const ensure::NotifyFacts& f) {
      notices.push_back(f);
      state.last_net_state =
          f.connected ? ensure::NetState::up : (f.outcome ? ensure::NetState::failed : ensure::NetState::down);
    };
    deps.send_toast = [this](const std::string& t, const std::string& b, const std::string& l) {
      toasts.push_back(t + "|" + b + "|" + l);
    };
  }

  // Returns the word between "outcome=" and the next blank of the closing line, so
  // "outcome=settled tries=1" gives "settled". An error thrown by the run passes through to the
  // test.
  std::string run(const std::string& trigger = "calendar") {
    test::LogCapture logs;
    ensure::run(trigger, deps);
    // Keeps the last line that has an outcome, without the log prefix in front of "ensure:", so it
    // can be compared with a fixed text.
    for (const auto& l : logs.lines())
      if (auto p = l.find("outcome="); p != std::string::npos) last_line = l.substr(l.find("ensure: trigger="));
    auto p = last_line.find("outcome=");
    return last_line.substr(p + 8, last_line.find(' ', p) - p - 8);
  }

  // Reads the day the fake clock is on, so after advancing past midnight the earlier entries no
  // longer show up.
  std::vector<std::string> day_lines() const {
    std::vector<std::string> out;
    for (const auto& e : logstore::read_day(timeutil::date_str(clock.now())))
      out.push_back(e["level"].get<std::string>() + " " + e["text"].get<std::string>());
    return out;
  }

  std::string last_line;
};

using Lines = std::vector<std::string>;

}  // namespace

// The exact listing of the folder shows that neither a state file nor a day log was written while
// the heartbeat still was.
TEST(Ensure, MasterOffTouchesOnlyTheHeartbeat) {
  test::TempDataDir dir;
  World w;
  w.cfg["master"] = false;
  EXPECT_EQ(w.run(), "master_off");
  EXPECT_EQ(w.last_line, "ensure: trigger=calendar outcome=master_off tries=0");
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"heartbeat.json"});
}

TEST(Ensure, CredsMissingCountsDaysAndNotifiesFromTheSecond) {
  test::TempDataDir dir;
  World w;
  w.password.reset();
  EXPECT_EQ(w.run(), "no_creds");
  EXPECT_TRUE(w.day_lines().empty());
  EXPECT_EQ(ensure::load_state().creds_missing_streak, 1);
  w.clock.advance(86400);
  EXPECT_EQ(w.run(), "no_creds");
  EXPECT_EQ(w.day_lines(), Lines{"fail 密码好像没存上,自动登录已经停了 2 天"});
  EXPECT_EQ(w.toasts, std::vector<std::string>{"若纳|密码好像没存上,自动登录已经停了 2 天了|ronavi://v-form"});
  w.run();  // same day again: nothing more
  EXPECT_EQ(w.day_lines().size(), 1u);
  EXPECT_EQ(w.toasts.size(), 1u);
  w.password = "pw-secret";
  w.probes = {detect::ProbeState::logged_in};
  EXPECT_EQ(w.run(), "settled");
  ensure::RunState s = ensure::load_state();
  EXPECT_EQ(s.creds_missing_streak, 0);
  EXPECT_FALSE(s.creds_missing_date);
}

TEST(Ensure, AlreadyOnlineEarlySettlesWithoutLogin) {
  test::TempDataDir dir;
  World w;
  w.clock.set(at(2026, 12, 20, 6, 40));
  w.probes = {detect::ProbeState::logged_in};
  w.online_uid = "202312345678";
  EXPECT_EQ(w.run(), "settled");
  EXPECT_EQ(w.day_lines(), (Lines{"ok 网络可达", "ok 已登录 · 2023…5678", "ok 开门即试,一次登好 ✓"}));
  ensure::RunState s = ensure::load_state();
  EXPECT_EQ(s.last_result->tries, 0);
  EXPECT_EQ(s.last_result->time, "06:40");
  EXPECT_FALSE(s.cred_verified);  // it did not log in itself
  ASSERT_EQ(w.notices.size(), 1u);
  EXPECT_TRUE(w.notices[0].connected);
  EXPECT_FALSE(w.notices[0].attended);
  EXPECT_EQ(w.notices[0].tries, 0);
  EXPECT_EQ(s.last_net_state, ensure::NetState::up);
}

TEST(Ensure, ForeignSessionIsTakenBackAndSecondSuccessSkips) {
  test::TempDataDir dir;
  World w;
  w.probes = {detect::ProbeState::logged_in};
  w.online_uid = "201999998888";
  EXPECT_EQ(w.run(), "settled");
  EXPECT_EQ(w.last_line, "ensure: trigger=calendar outcome=settled tries=1");
  EXPECT_EQ(w.day_lines(), (Lines{"note 线上是 2019…8888(不是配置的学号),换回自己的", "ok 网络可达",
                                  "ok 已登录 · 2023…5678", "note 今天到这就下班啦 ☕"}));
  EXPECT_TRUE(ensure::load_state().cred_verified);
  auto before = *files::read(dir / "ensure_state.json");
  EXPECT_EQ(w.run("patrol"), "settled_skip");
  EXPECT_EQ(w.day_lines().size(), 4u);
  EXPECT_EQ(*files::read(dir / "ensure_state.json"), before);
}

TEST(Ensure, RejectionBeforeAnchorIsOnlyANote) {
  test::TempDataDir dir;
  World w;
  w.clock.set(at(2026, 12, 20, 6, 45));
  w.logins = {{verdict(drcom::Verdict::rejected, "userid error2"), 1}};
  EXPECT_EQ(w.run(), "before_anchor");
  EXPECT_EQ(w.day_lines(), Lines{"note 还没开门(06:50 前),等下一拍"});
  EXPECT_TRUE(w.notices.empty());
  ensure::RunState s = ensure::load_state();
  EXPECT_EQ(s.maintenance_streak, 0);
  EXPECT_FALSE(s.last_result);
}

TEST(Ensure, WrongPasswordRejectionRecordsFailureData) {
  test::TempDataDir dir;
  World w;
  Json payload = {{"result", 0}, {"msga", "userid error2"},         {"ss5", "10.1.2.3"}, {"ss1", "aa"}, {"ss4", ""},
                  {"aolno", 7},  {"ubind", "bound to 202398765432"}};
  w.logins = {{verdict(drcom::Verdict::rejected, "userid error2", payload), 3}};
  ensure::RunState s0;
  s0.cred_verified = true;
  s0.maintenance_streak = 2;
  ensure::save_state(s0);
  EXPECT_EQ(w.run(), "rejected");
  auto entries = logstore::read_day("2026-12-20");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["level"], "fail");
  EXPECT_EQ(entries[0]["text"].get<std::string>().rfind("登录被拒:", 0), 0u);
  EXPECT_EQ(json::dump_compact(entries[0]["data"]),
            R"({"stage": "login", "tries": 3, "http": 200, "rej": "error2", "body_head": "userid error2", )"
            R"("ssid": "CampusNet", "server_view_ip": "10.1.2.3", "mac_hint": ["aa"], "aolno": 7, )"
            R"("ubind": "bound to 2023…5432"})");
  ensure::RunState s = ensure::load_state();
  EXPECT_FALSE(s.cred_verified);
  EXPECT_EQ(s.maintenance_streak, 0);
  EXPECT_EQ(s.last_result->outcome, ensure::ResultOutcome::fail);
  ASSERT_EQ(w.notices.size(), 1u);
  EXPECT_EQ(w.notices[0].outcome, drcom::Verdict::rejected);
  EXPECT_EQ(*w.notices[0].reason_text, entries[0]["text"].get<std::string>());
}

TEST(Ensure, ThrottledWaitIsCappedAndNotNotified) {
  test::TempDataDir dir;
  World w;
  w.logins = {
      {verdict(drcom::Verdict::rejected, "请45秒后再试", Json{{"result", 0}, {"msga", "请45秒后再试"}}, 45), 2}};
  EXPECT_EQ(w.run(), "throttled");
  EXPECT_EQ(w.day_lines(), Lines{"note 服务器让等 30 秒再试(节流,非密码错)"});
  EXPECT_EQ(ensure::load_state().last_result->outcome, ensure::ResultOutcome::throttled);
  EXPECT_TRUE(w.notices.empty());
}

TEST(Ensure, UnexpectedAnswersCountTheMaintenanceStreak) {
  test::TempDataDir dir;
  World w;
  for (int i = 1; i <= 3; ++i) {
    w.logins = {{verdict(drcom::Verdict::unexpected, "认证服务器返回了不认识的格式"), 1}};
    EXPECT_EQ(w.run(), "unexpected");
    EXPECT_EQ(ensure::load_state().maintenance_streak, i);
  }
  auto e = logstore::read_day("2026-12-20").back();
  EXPECT_EQ(e["text"], "认证服务器返回了不认识的格式");
  EXPECT_FALSE(e["data"].contains("rej"));
}

TEST(Ensure, ThreeUnreachableDaysStartVacationUntilABootSettles) {
  test::TempDataDir dir;
  World w;
  w.clock.set(at(2026, 12, 18, 7, 0));
  for (int day = 0; day < 3; ++day) {
    w.probes = {detect::ProbeState::unreachable};
    EXPECT_EQ(w.run(), "unreachable");
    if (day < 2) w.clock.advance(86400);
  }
  EXPECT_EQ(w.day_lines(), Lines{"silent 连不上,今天先不打扰,明天再试一次"});
  ensure::RunState s = ensure::load_state();
  EXPECT_EQ(s.unreachable_streak, 3);
  EXPECT_TRUE(s.vacation_auto);
  EXPECT_TRUE(s.silent);
  EXPECT_EQ(s.last_result->outcome, ensure::ResultOutcome::silent);
  EXPECT_TRUE(w.notices.back().vacation);
  size_t probes_left = w.probes.size();
  EXPECT_EQ(w.run("calendar"), "silent");
  EXPECT_EQ(w.run("patrol"), "silent");
  EXPECT_EQ(w.probes.size(), probes_left);
  w.probes = {detect::ProbeState::logged_in};
  EXPECT_EQ(w.run("boot"), "settled");
  s = ensure::load_state();
  EXPECT_FALSE(s.vacation_auto);
  EXPECT_FALSE(s.silent);
  EXPECT_EQ(s.unreachable_streak, 0);
}

TEST(Ensure, SecondUnreachableRunOfTheDayWritesNoLine) {
  test::TempDataDir dir;
  World w;
  w.probes = {detect::ProbeState::unreachable};
  w.run();
  w.clock.advance(600);
  w.probes = {detect::ProbeState::unreachable};
  w.run();
  EXPECT_EQ(w.day_lines(), Lines{"fail 连不上校园网"});
  EXPECT_EQ(w.notices.size(), 2u);  // decided each run; the ledger gates the toast
}

TEST(Ensure, FallbackNetworkGetsExactlyOneMoreAttempt) {
  test::TempDataDir dir;
  World w;
  w.cfg["wifi_fallback_enabled"] = true;
  w.cfg["wifi_fallback_ssid"] = "Backup-WiFi";
  w.probes = {detect::ProbeState::unreachable, detect::ProbeState::not_logged_in};
  w.logins = {{verdict(drcom::Verdict::unreachable, "够不着认证服务器"), 3}};
  EXPECT_EQ(w.run(), "unreachable");
  EXPECT_EQ(w.connects, std::vector<std::string>{"Backup-WiFi"});
  EXPECT_EQ(w.day_lines(), (Lines{"note 服务器不可达,切到兜底网络 Backup-WiFi", "fail 连不上校园网"}));

  World ok;
  ok.cfg = w.cfg;
  ok.clock.set(at(2026, 12, 21, 7, 20));
  ok.probes = {detect::ProbeState::unreachable, detect::ProbeState::logged_in};
  EXPECT_EQ(ok.run(), "settled");

  World off;
  off.cfg = w.cfg;
  off.connect_ok = false;
  off.probes = {detect::ProbeState::unreachable};
  EXPECT_EQ(off.run(), "unreachable");
  EXPECT_EQ(off.probes.size(), 0u);  // a failed switch tries nothing more
}

// The network pass leaves no trace unless it logs in: no fallback network,
// no unreachable record, no notice, no settle of an online session.
TEST(Ensure, NetworkPassDoesNothingVisibleUnlessItLogsIn) {
  struct Row {
    const char* what;
    std::deque<detect::ProbeState> probes;
    bool password;
    const char* outcome;
  } rows[] = {
      {"portal unreachable", {detect::ProbeState::unreachable}, true, "unreachable"},
      {"still logged in", {detect::ProbeState::logged_in}, true, "online"},
      {"gate never opens", {detect::ProbeState::waiting, detect::ProbeState::waiting}, true, "unreachable"},
      {"no password", {}, false, "no_creds"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    test::TempDataDir dir;
    World w;
    w.cfg["wifi_fallback_enabled"] = true;
    w.cfg["wifi_fallback_ssid"] = "Backup-WiFi";
    w.online_uid = "202312345678";
    w.probes = r.probes;
    if (!r.password) w.password.reset();
    EXPECT_EQ(w.run("network"), r.outcome);
    EXPECT_EQ(w.last_line, std::string("ensure: trigger=network outcome=") + r.outcome + " tries=0");
    EXPECT_TRUE(w.day_lines().empty());
    EXPECT_TRUE(w.connects.empty());
    EXPECT_TRUE(w.notices.empty());
    EXPECT_TRUE(w.toasts.empty());
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"heartbeat.json"});
  }
}

TEST(Ensure, NetworkPassLogsInLikeAnyRun) {
  test::TempDataDir dir;
  World w;
  w.probes = {detect::ProbeState::not_logged_in};
  EXPECT_EQ(w.run("network"), "settled");
  EXPECT_EQ(w.last_line, "ensure: trigger=network outcome=settled tries=1");
  EXPECT_TRUE(ensure::load_state().cred_verified);
  // The day's first login settles it.
  EXPECT_EQ(w.day_lines(), (Lines{"ok 网络可达", "ok 已登录 · 2023…5678", "note 今天到这就下班啦 ☕"}));
  // Silent for the day after an unreachable morning: a returning network still logs in.
  ensure::RunState s = ensure::load_state();
  s.silent = true;
  s.last_unreachable_date = "2026-12-20";
  s.last_settle_date.reset();
  ensure::save_state(s);
  w.probes = {detect::ProbeState::not_logged_in};
  EXPECT_EQ(w.run("network"), "settled");
  // A rejection is recorded and notified as in any run.
  w.probes = {detect::ProbeState::not_logged_in};
  w.logins = {{verdict(drcom::Verdict::rejected, "userid error2"), 1}};
  EXPECT_EQ(w.run("network"), "rejected");
  EXPECT_EQ(w.notices.back().outcome, drcom::Verdict::rejected);
}

TEST(Ensure, GateTimeoutCountsAsUnreachable) {
  test::TempDataDir dir;
  World w;
  w.probes = {detect::ProbeState::waiting, detect::ProbeState::waiting};
  test::LogCapture logs;
  EXPECT_EQ(w.run("boot"), "unreachable");
  EXPECT_EQ(w.gate_waits, 1);
}

TEST(Ensure, MissingMainTaskIsReportedOncePerDayAndNotWhileSilent) {
  test::TempDataDir dir;
  World w;
  w.task_ok = false;
  w.probes = {detect::ProbeState::unreachable};
  w.run();
  w.probes = {detect::ProbeState::unreachable};
  w.run();
  EXPECT_EQ(w.task_lost, 1);
  EXPECT_EQ(ensure::load_state().task_lost_notify_date, "2026-12-20");

  test::TempDataDir dir2;
  World q;
  q.task_ok = false;
  q.cfg["vacation_silence"] = true;
  q.probes = {detect::ProbeState::unreachable};
  q.run();
  EXPECT_EQ(q.task_lost, 0);
}

// A trigger word that is not known falls back to the default name and does not stop the run.
TEST(Ensure, UnknownTriggerIsLoggedAsCalendar) {
  test::TempDataDir dir;
  World w;
  w.cfg["master"] = false;
  w.run("sometimes");
  EXPECT_EQ(w.last_line, "ensure: trigger=calendar outcome=master_off tries=0");
}

TEST(Ensure, ErrorInTheBodyStillLogsAbortedAndHeartbeat) {
  test::TempDataDir dir;
  World w;
  w.deps.chkstatus_uid = [](const Json&) -> std::optional<std::string> { throw std::runtime_error("broken"); };
  w.probes = {detect::ProbeState::logged_in};
  test::LogCapture logs;
  EXPECT_ANY_THROW(ensure::run("wake", w.deps));
  EXPECT_TRUE(logs.contains("ensure: trigger=wake outcome=aborted tries=0"));
  EXPECT_TRUE(std::filesystem::exists(dir / "heartbeat.json"));
}

// Today's day log cannot be written (a folder in its place, or the logs
// folder replaced by a file): the login still settles the day.
TEST(Ensure, DayLogThatCannotBeWrittenDoesNotAbortTheRun) {
  for (bool logs_is_file : {false, true}) {
    test::TempDataDir dir;
    if (logs_is_file)
      files::atomic_write(dir / "logs", "x", "t");
    else
      std::filesystem::create_directories(dir / "logs" / "2026-12-20.jsonl");
    World w;
    test::LogCapture logs;
    w.run("calendar");
    EXPECT_EQ(w.last_line, "ensure: trigger=calendar outcome=settled tries=1") << logs_is_file;
    EXPECT_TRUE(logs.contains("ensure: 日志写盘失败"));
    EXPECT_EQ(ensure::load_state().last_settle_date, "2026-12-20");
    EXPECT_EQ(w.notices.size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(dir / "heartbeat.json"));
  }
}

TEST(Ensure, SettleFromGuiIsAttendedAndOncePerDay) {
  test::TempDataDir dir;
  World w;
  ensure::settle_from_gui(w.cfg, "202312345678", 2, w.deps);
  ensure::settle_from_gui(w.cfg, "202312345678", 2, w.deps);
  EXPECT_EQ(w.day_lines().size(), 3u);
  ASSERT_EQ(w.notices.size(), 1u);
  EXPECT_TRUE(w.notices[0].attended);
  EXPECT_FALSE(ensure::load_state().cred_verified);
}

TEST(Ensure, DamagedStateFlagsDoNotAbortTheRun) {
  // Flags of the wrong type (a hand-edited file) read as off.
  test::TempDataDir dir;
  World w;
  w.task_ok = false;
  files::atomic_write(dir / "ensure_state.json",
                      R"({"silent": 1, "vacation_auto": "yes", "last_unreachable_date": "2026-12-20"})", "t");
  w.probes = {detect::ProbeState::unreachable};
  EXPECT_EQ(w.run("patrol"), "unreachable");
  ASSERT_EQ(w.notices.size(), 1u);
  EXPECT_FALSE(w.notices[0].vacation);
  EXPECT_EQ(w.task_lost, 1);
}

namespace {

// Hand-edited counters at the edge of their type saturate instead of
// overflowing (the sanitizer build traps the overflow).
TEST(Ensure, CountersAtTheirLimitSaturate) {
  test::TempDataDir dir;
  World w;
  ensure::RunState s0;
  s0.maintenance_streak = INT_MAX;
  s0.unreachable_streak = 4000000000LL;
  s0.last_unreachable_date = "2026-12-19";
  ensure::save_state(s0);
  w.logins = {{verdict(drcom::Verdict::unexpected, "认证服务器返回了不认识的格式"), 1}};
  EXPECT_EQ(w.run(), "unexpected");
  EXPECT_EQ(ensure::load_state().maintenance_streak, INT_MAX);
  w.probes = {detect::ProbeState::unreachable};
  EXPECT_EQ(w.run("boot"), "unreachable");
  EXPECT_EQ(ensure::load_state().unreachable_streak, INT_MAX);
}

}  // namespace

namespace {

// An error thrown a few calls deep inside the run and caught by nobody:
// the crash record shows the thrower, and the run is still closed (its
// closing line and heartbeat).
TEST(EnsureDeathTest, UncaughtErrorRecordsTheThrowerAndClosesTheRun) {
  // In this style the child starts the test program anew and runs this test from the top, so what
  // stands before EXPECT_EXIT is executed in both processes.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::optional<test::TempDataDir> own;
  // The variable is inherited, which tells the child to write into the parent's directory. With a
  // directory of its own, the parent would find no crash record to check.
  if (auto d = platform::env_get("RONAVI_TEST_DEATH_DIR"); d && !d->empty()) {
    platform::env_set("RONAVI_DATA_DIR", *d);
  } else {
    // Filled in the parent alone, which therefore owns the directory; in the child it stays empty.
    own.emplace();
    platform::env_set("RONAVI_TEST_DEATH_DIR", own->str());
  }
  // The child has to end with code 1 and print the error with its long number masked, as the first
  // and last four digits.
  EXPECT_EXIT(
      {
        crashlog::install("ensure");
        World w;
        w.deps.load_config = [] { return ensuretest::config_reader_level_one(); };
        // A thread of its own, so that nothing catches the error.
        std::thread([&w] { ensure::run("boot", w.deps); }).join();
      },
      ::testing::ExitedWithCode(1), "std::runtime_error: deep fault 1380…8000");
  // Cleared so that a repeat of this test in the same process starts as the parent again.
  platform::env_unset("RONAVI_TEST_DEATH_DIR");
  auto got = crashlog::recent(1);
  ASSERT_EQ(got.size(), 1u);
  std::string t = got[0]["trace"];
  EXPECT_EQ(got[0]["proc"], "ensure");
#ifndef _WIN32
  // The function that threw must be named in the trace, so the stack has to be taken before it is
  // unwound.
  EXPECT_NE(t.find("config_reader_level_three"), std::string::npos) << t;
  // This name would show up if the trace came from a later rethrow and not from the original
  // throw.
  EXPECT_EQ(t.find("__cxa_rethrow"), std::string::npos) << t;
#endif
  EXPECT_TRUE(std::filesystem::exists(*own / "heartbeat.json"));
}

}  // namespace
