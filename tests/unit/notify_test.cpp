#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/ensure.h"
#include "core/notify.h"
#include "core/runstate.h"
#include "base/files.h"
#include "base/timeutil.h"
#include "platform/env.h"
#include "platform/wording.h"
#include "support/fake_clock.h"
#include "support/fake_notify_ports.h"
#include "support/temp_dir.h"
#include "support/test_ports.h"

namespace notify = ronavi::notify;
namespace fs = std::filesystem;
using ronavi::Json;
using ronavi::test::FakeClock;
using ronavi::test::FakeRegistration;
using ronavi::test::FakeToaster;
using ronavi::test::LogCapture;
using ronavi::test::NotifyPortsScope;
using ronavi::test::TempDataDir;

namespace {

double at(int y, int mo, int d, int h, int mi) { return ronavi::test::local_at(y, mo, d, h, mi); }

Json record(const std::string& date, double ts) { return Json{{"date", date}, {"ts", ts}}; }

}  // namespace

// --- cooldown gate -------------------------------------------------------------

TEST(NotifyCooldownGate, OncePerDayAndThirtyMinutesAcrossMidnight) {
  const double evening = at(2026, 3, 10, 23, 50);
  struct Case {
    const char* name;
    Json ledger;
    std::string today;
    double now;
    bool open;
  } cases[] = {
      {"empty ledger", Json::object(), "2026-03-10", at(2026, 3, 10, 7, 0), true},
      {"null ledger", nullptr, "2026-03-10", at(2026, 3, 10, 7, 0), true},
      {"same day, hours later",
       {{"fail_net", record("2026-03-10", at(2026, 3, 10, 7, 0))}},
       "2026-03-10",
       at(2026, 3, 10, 18, 0),
       false},
      {"next day within 30 min",
       {{"fail_net", record("2026-03-10", evening)}},
       "2026-03-11",
       at(2026, 3, 11, 0, 10),
       false},
      {"next day after 35 min",
       {{"fail_net", record("2026-03-10", evening)}},
       "2026-03-11",
       at(2026, 3, 11, 0, 25),
       true},
      {"zero ts, older date", {{"fail_net", record("2026-03-09", 0)}}, "2026-03-10", at(2026, 3, 10, 0, 1), true},
      {"malformed record", {{"fail_net", "garbage"}}, "2026-03-10", at(2026, 3, 10, 7, 0), true},
      {"stamp from a clock far ahead",
       {{"fail_net", record("2030-01-01", at(2030, 1, 1, 7, 0))}},
       "2026-03-10",
       at(2026, 3, 10, 7, 0),
       false},
      {"stamp a few minutes ahead",
       {{"fail_net", record("2026-03-09", at(2026, 3, 10, 7, 10))}},
       "2026-03-10",
       at(2026, 3, 10, 7, 0),
       false},
      {"other kind only",
       {{"success", record("2026-03-10", at(2026, 3, 10, 6, 55))}},
       "2026-03-10",
       at(2026, 3, 10, 7, 5),
       true},
  };
  for (auto& c : cases) {
    Json ledger = c.ledger;
    Json before = ledger;
    bool open = notify::cooldown_gate("fail_net", ledger, c.today, c.now);
    EXPECT_EQ(open, c.open) << c.name;
    if (open) {
      EXPECT_EQ(ledger["fail_net"], record(c.today, c.now)) << c.name;
    } else {
      EXPECT_EQ(ledger, before) << c.name;
    }
  }
}

// --- decision matrix ------------------------------------------------------------

TEST(NotifyDecide, MatrixRowsWithOpenGates) {
  const std::string today = "2026-03-10";
  const double now = at(2026, 3, 10, 7, 0);
  using O = std::optional<std::string>;
  struct Row {
    int row;
    bool connected;
    bool before_anchor;
    std::optional<ronavi::drcom::Verdict> outcome;
    long long streak;
    bool vacation;
    O kind;
    const char* net;  // nullptr: no updates at all
  } rows[] = {
      {1, true, false, std::nullopt, 0, false, "success", "up"},
      {1, true, true, std::nullopt, 0, true, "success", "up"},
      {2, false, true, ronavi::drcom::Verdict::rejected, 5, false, std::nullopt, nullptr},
      {3, false, false, ronavi::drcom::Verdict::rejected, 0, false, "fail_cred", "failed"},
      {4, false, false, ronavi::drcom::Verdict::rejected, 0, true, std::nullopt, "failed"},
      {5, false, false, ronavi::drcom::Verdict::unexpected, 3, false, "maintenance", "failed"},
      {6, false, false, ronavi::drcom::Verdict::unexpected, 2, false, std::nullopt, "failed"},
      {6, false, false, ronavi::drcom::Verdict::unexpected, 7, true, std::nullopt, "failed"},
      {7, false, false, std::nullopt, 0, false, "fail_net", "down"},
      {8, false, false, std::nullopt, 0, true, std::nullopt, "down"},
  };
  const Json sent = {{"fail_net", record("2026-03-09", at(2026, 3, 9, 7, 0))}};
  for (const auto& r : rows) {
    Json sent_copy = sent;
    auto d =
        notify::decide_notify(r.connected, r.outcome, r.before_anchor, r.streak, sent_copy, today, now, r.vacation);
    EXPECT_EQ(d.kind, r.kind) << "row " << r.row;
    EXPECT_EQ(sent_copy, sent) << "row " << r.row << ": the input ledger must not change";
    if (!r.net) {
      EXPECT_TRUE(d.updates.empty()) << "row " << r.row;
      continue;
    }
    ASSERT_EQ(d.updates.size(), 2u) << "row " << r.row;
    EXPECT_EQ(d.updates.begin().key(), "last_net_state");
    EXPECT_EQ(d.updates["last_net_state"], r.net) << "row " << r.row;
    Json expect = sent;
    if (r.kind) expect[*r.kind] = record(today, now);  // only an opened gate writes
    EXPECT_EQ(d.updates["notify_sent"], expect) << "row " << r.row;
  }
}

TEST(NotifyDecide, ClosedGateGivesNoKindButKeepsUpdates) {
  Json sent = {{"fail_net", record("2026-03-10", at(2026, 3, 10, 7, 0))}};
  auto d = notify::decide_notify(false, std::nullopt, false, 0, sent, "2026-03-10", at(2026, 3, 10, 7, 10), false);
  EXPECT_FALSE(d.kind);
  EXPECT_EQ(d.updates["last_net_state"], "down");
  EXPECT_EQ(d.updates["notify_sent"], sent);
}

// --- applying the decision --------------------------------------------------------

class NotifyApply : public ::testing::Test {
 protected:
  FakeClock clock{at(2026, 3, 10, 7, 5)};
  FakeToaster toaster;
  FakeRegistration reg;
  TempDataDir dir;
  NotifyPortsScope scope{&toaster, &reg, &clock};
  Json cfg = {{"notifications", true}};
  Json state = {{"last_net_state", nullptr}, {"maintenance_streak", 0}, {"notify_sent", Json::object()}};
};

TEST_F(NotifyApply, EachKindShowsItsToast) {
  struct Case {
    bool connected;
    std::optional<ronavi::drcom::Verdict> outcome;
    long long streak;
    const char* title;
    std::string body;
    const char* launch;
  } cases[] = {
      {true, std::nullopt, 0, "若纳已自动登录成功 ✓", "今天的网已经登好(07:05)", "ronavi://v-status"},
      {false, ronavi::drcom::Verdict::rejected, 0, "自动登录没成功", "登录被拒:密码错了", "ronavi://v-form"},
      {false, std::nullopt, 0, "连不上校园网", "今天没登上 — 够不着学校服务器,连上校园网后若纳自动接着办",
       "ronavi://v-status"},
      {false, ronavi::drcom::Verdict::unexpected, 3, "若纳一直登不上", "点开看看", "ronavi://v-status"},
  };
  for (const auto& c : cases) {
    Json st = state;
    st["maintenance_streak"] = c.streak;
    toaster.primaries.clear();
    notify::apply_notify(scope, cfg, st, c.connected, c.outcome, std::string("登录被拒:密码错了"), false, false, 2);
    ASSERT_EQ(toaster.primaries.size(), 1u) << c.title;
    EXPECT_EQ(toaster.primaries[0].title, c.title);
    EXPECT_EQ(toaster.primaries[0].message, c.body);
    EXPECT_EQ(toaster.primaries[0].launch, c.launch);
    EXPECT_TRUE(st["notify_sent"].size() == 1);
  }
}

// A hand-edited streak far outside any integer counts as a long streak
// (no out-of-range float conversion).
TEST_F(NotifyApply, HugeFloatStreakCountsAsLong) {
  Json st = state;
  st["maintenance_streak"] = 1e300;
  notify::apply_notify(scope, cfg, st, false, ronavi::drcom::Verdict::unexpected, std::string("x"), false, false, 1);
  ASSERT_EQ(toaster.primaries.size(), 1u);
  EXPECT_EQ(toaster.primaries[0].title, "若纳一直登不上");
}

TEST_F(NotifyApply, SuppressedToastStillUsesTheDaysPass) {
  struct Case {
    const char* name;
    bool connected;
    bool notifications;
    bool window;
    bool attended;
    long long tries;
    const char* kind;
  } cases[] = {
      {"notifications off", false, false, false, false, 0, "fail_net"},
      {"window open", false, true, true, false, 0, "fail_net"},
      {"already online", true, true, false, false, 0, "success"},
      {"login in the GUI", true, true, false, true, 3, "success"},
  };
  for (const auto& c : cases) {
    Json st = state;
    Json conf = {{"notifications", c.notifications}};
    toaster.present = c.window;
    toaster.primaries.clear();
    notify::apply_notify(scope, conf, st, c.connected, std::nullopt, std::nullopt, false, c.attended, c.tries);
    EXPECT_EQ(toaster.primaries.size(), 0u) << c.name;
    EXPECT_TRUE(st["notify_sent"].contains(c.kind)) << c.name;
    // Later the same day, with nothing in the way: still no toast.
    toaster.present = false;
    clock.advance(3 * 3600);
    notify::apply_notify(scope, cfg, st, c.connected, std::nullopt, std::nullopt, false, false, 2);
    EXPECT_EQ(toaster.primaries.size(), 0u) << c.name;
    clock.advance(-3 * 3600);
  }
}

TEST_F(NotifyApply, SuccessIgnoresTheWindowAndVacation) {
  toaster.present = true;
  notify::apply_notify(scope, cfg, state, true, std::nullopt, std::nullopt, true, false, 1);
  EXPECT_EQ(toaster.primaries.size(), 1u);
  EXPECT_EQ(state["last_net_state"], "up");
}

TEST_F(NotifyApply, VacationWritesNoLedgerRecordForFailures) {
  for (auto outcome : {std::optional<ronavi::drcom::Verdict>(ronavi::drcom::Verdict::rejected),
                       std::optional<ronavi::drcom::Verdict>(ronavi::drcom::Verdict::unexpected),
                       std::optional<ronavi::drcom::Verdict>()}) {
    Json st = state;
    st["maintenance_streak"] = 4;
    notify::apply_notify(scope, cfg, st, false, outcome, std::string("x"), true);
    EXPECT_EQ(st["notify_sent"], Json::object());
    EXPECT_NE(st["last_net_state"], nullptr);
  }
  EXPECT_EQ(toaster.primaries.size(), 0u);
}

// The run hands its facts over through its real wiring; each fact must land
// in its own parameter, and the ledger in the run state's own slot.
TEST_F(NotifyApply, RunWiringPassesEachFactAndKeepsTheStateOrder) {
  using ronavi::ensure::NotifyFacts;
  struct Case {
    const char* name;
    NotifyFacts facts;
    const char* title;  // nullptr: no toast
    const char* body;
    const char* recorded;  // ledger kind, or nullptr
  } cases[] = {
      {"unattended settle",
       {true, std::nullopt, std::nullopt, false, false, 2},
       "若纳已自动登录成功 ✓",
       "今天的网已经登好(07:05)",
       "success"},
      {"attended settle", {true, std::nullopt, std::nullopt, false, true, 2}, nullptr, nullptr, "success"},
      {"rejected",
       {false, ronavi::drcom::Verdict::rejected, "登录被拒:账号或密码不对", false, false, 1},
       "自动登录没成功",
       "登录被拒:账号或密码不对",
       "fail_cred"},
      {"unreachable on vacation", {false, std::nullopt, std::nullopt, true, false, 0}, nullptr, nullptr, nullptr},
  };
  auto deps = ronavi::ensure::system_deps(scope);
  for (const auto& c : cases) {
    Json st = ronavi::ensure::default_state();
    std::vector<std::string> keys;
    for (auto& [k, v] : st.items()) keys.push_back(k);
    toaster.primaries.clear();
    deps.apply_notify(cfg, st, c.facts);
    if (c.title) {
      ASSERT_EQ(toaster.primaries.size(), 1u) << c.name;
      EXPECT_EQ(toaster.primaries[0].title, c.title) << c.name;
      EXPECT_EQ(toaster.primaries[0].message, c.body) << c.name;
    } else {
      EXPECT_EQ(toaster.primaries.size(), 0u) << c.name;
    }
    Json expect_ledger = Json::object();
    if (c.recorded) expect_ledger[c.recorded] = record("2026-03-10", clock.now());
    EXPECT_EQ(st["notify_sent"], expect_ledger) << c.name;
    std::vector<std::string> after;
    for (auto& [k, v] : st.items()) after.push_back(k);
    EXPECT_EQ(after, keys) << c.name << ": merged in place, no key added or moved";
  }
}

// --- text forms ----------------------------------------------------------------------

TEST(NotifyText, EscapingIsAsciiWithoutApostrophes) {
  EXPECT_EQ(notify::escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  EXPECT_EQ(notify::escape("若纳已自动登录成功 ✓"),
            "&#x82E5;&#x7EB3;&#x5DF2;&#x81EA;&#x52A8;&#x767B;&#x5F55;&#x6210;&#x529F; &#x2713;");
  EXPECT_EQ(notify::escape("\xF0\x9F\x98\x80"), "&#x1F600;");  // one code point, not two surrogates
  EXPECT_EQ(notify::escape("a\xFF"), "a&#xFFFD;");
  EXPECT_EQ(notify::escape("&amp;"), "&amp;amp;");
}

TEST(NotifyText, ToastDocument) {
  EXPECT_EQ(notify::toast_document("T&<", "it's", "ronavi://v-status", true),
            "<toast activationType=\"protocol\" launch=\"ronavi://v-status\" duration=\"long\"><visual>"
            "<binding template=\"ToastGeneric\"><text>T&amp;&lt;</text><text>it&apos;s</text></binding></visual>"
            "</toast>");
  EXPECT_EQ(notify::toast_document("t", "m", "ronavi://v-form", false),
            "<toast duration=\"long\"><visual><binding template=\"ToastGeneric\"><text>t</text><text>m</text>"
            "</binding></visual></toast>");
}

TEST(NotifyText, PowershellScriptKeepsTheDocumentInOneQuotedString) {
  std::string doc = notify::toast_document("a'b", "x'); Remove-Item C:\\ -Recurse; ('", "ronavi://main", true);
  std::string s = notify::powershell_script(doc);
  EXPECT_EQ(s.rfind("[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, "
                    "ContentType=WindowsRuntime]|Out-Null;[Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom, "
                    "ContentType=WindowsRuntime]|Out-Null;$x=New-Object Windows.Data.Xml.Dom.XmlDocument;$x.LoadXml('",
                    0),
            0u);
  EXPECT_NE(s.find("$x.LoadXml('" + doc +
                   "');$toast=[Windows.UI.Notifications.ToastNotification]::new($x);"
                   "[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier(\"Ronavi.Ronavi\")"
                   ".Show($toast)"),
            std::string::npos);
  EXPECT_EQ(std::count(s.begin(), s.end(), '\''), 2);
}

// --- channel order ------------------------------------------------------------------

TEST(NotifySend, ChannelOrderAndResults) {
  using P = ronavi::platform::PrimaryOutcome;
  using F = ronavi::platform::FallbackResult;
  struct Case {
    const char* name;
    P primary;
    F::Kind fallback;
    std::optional<bool> result;
    size_t fallbacks, balloons;
    const char* line;
  } cases[] = {
      {"delivered", P::delivered, F::ok, true, 0, 0, nullptr},
      {"rejected", P::rejected, F::ok, false, 0, 1,
       "WARNING ronavi.core.notify: notify: Toast Failed 事件 — 平台拒绝/静默丢弃,降级托盘气泡"},
      {"broken, fallback ok", P::broken, F::ok, std::nullopt, 1, 0,
#ifdef _WIN32
       "INFO ronavi.core.notify: notify: WinRT 主通道失败,降级 powershell: boom"},
#else
       "INFO ronavi.core.notify: notify: D-Bus 主通道失败,降级 notify-send: boom"},
#endif
      {"broken, fallback failed", P::broken, F::failed, false, 1, 1,
       "WARNING ronavi.core.notify: notify: 发送失败(rc=1): oops"},
      {"broken, fallback error", P::broken, F::error, false, 1, 1,
       "WARNING ronavi.core.notify: notify: 发送异常: oops"},
  };
  for (const auto& c : cases) {
    FakeToaster t;
    FakeRegistration reg;
    FakeClock clock;
    TempDataDir dir;
    NotifyPortsScope scope(&t, &reg, &clock);
    LogCapture logs;
    t.primary_answer = {c.primary, "boom", std::nullopt};
    t.fallback_answer = {c.fallback, 1, "  oops \n"};
    EXPECT_EQ(notify::send(scope, "标题", "正文", notify::LAUNCH_STATUS), c.result) << c.name;
    EXPECT_EQ(t.primaries.size(), 1u);
    EXPECT_EQ(t.fallbacks.size(), c.fallbacks) << c.name;
    ASSERT_EQ(t.balloons.size(), c.balloons) << c.name;
    if (c.balloons) {
      EXPECT_EQ(t.balloons[0], std::make_pair(std::string("标题"), std::string("正文")));
    }
    if (c.line) {
      EXPECT_TRUE(logs.contains(c.line)) << c.name;
    }
    EXPECT_EQ(reg.identity_icons.size(), 1u) << "the identity is registered before every toast";
  }
}

TEST(NotifySend, RequestCarriesDocumentAndClickOnlyWhenRegistered) {
  FakeToaster t;
  FakeRegistration reg;
  FakeClock clock;
  TempDataDir dir;
  NotifyPortsScope scope(&t, &reg, &clock);
  LogCapture logs;
  reg.protocol = false;
  t.primary_answer.setting = "DisabledForUser";
  notify::send(scope, "a", "b", notify::LAUNCH_FORM);
  ASSERT_EQ(t.primaries.size(), 1u);
  EXPECT_FALSE(t.primaries[0].clickable);
  EXPECT_EQ(t.primaries[0].document, notify::toast_document("a", "b", "ronavi://v-form", false));
  EXPECT_TRUE(logs.contains("notify: 系统侧通知设置=DisabledForUser(勿扰/被禁?),横幅可能不显示"));
  EXPECT_EQ(notify::send_test(scope), true);
  EXPECT_EQ(t.primaries[1].title, "若纳通知自检");
  EXPECT_EQ(t.primaries[1].message, "看到这条,说明若纳的通知是通的;点它可以打开状态页");
  EXPECT_EQ(t.primaries[1].launch, "ronavi://v-status");
}

TEST(NotifySend, NoDesktopChannelLeavesTheNoticeInTheLog) {
  FakeToaster t;
  FakeRegistration reg;
  FakeClock clock;
  TempDataDir dir;
  NotifyPortsScope scope(&t, &reg, &clock);
  LogCapture logs;
  t.primary_answer = {ronavi::platform::PrimaryOutcome::broken, "no bus", std::nullopt};
  t.fallback_answer = {ronavi::platform::FallbackResult::error, -1, "notify-send 无法启动"};
  t.last_answer = {ronavi::platform::LastResortResult::none, ""};
  EXPECT_EQ(notify::send(scope, "连不上校园网", "今天没登上"), false);
  EXPECT_TRUE(
      logs.contains("WARNING ronavi.core.notify: notify: 通知没能送到桌面,只记在日志里: 连不上校园网 / 今天没登上"));
}

// --- direct notices --------------------------------------------------------------------

TEST(NotifyDirect, GatePerKindOncePerDayAndAcrossMidnight) {
  FakeToaster t;
  FakeRegistration reg;
  FakeClock clock{at(2026, 3, 10, 23, 50)};
  NotifyPortsScope scope(&t, &reg, &clock);
  Json on = {{"notifications", true}};
  notify::task_blocked(scope, &on);
  clock.advance(60);
  notify::task_blocked(scope, &on);
  EXPECT_EQ(t.shown(), 1u);
  notify::task_lost(scope);  // its own pass
  EXPECT_EQ(t.shown(), 2u);
  clock.set(at(2026, 3, 11, 0, 10));
  notify::task_blocked(scope, &on);
  EXPECT_EQ(t.shown(), 2u);
  clock.set(at(2026, 3, 11, 0, 25));
  notify::task_blocked(scope, &on);
  EXPECT_EQ(t.shown(), 3u);
  EXPECT_EQ(t.primaries[0].title, "若纳");
  EXPECT_EQ(t.primaries[0].message, ronavi::platform::wording().task_blocked_notice);
  EXPECT_EQ(t.primaries[0].launch, "ronavi://settings");
  EXPECT_EQ(t.primaries[1].message, "定时任务不见了,自动登录可能已经停了。点开设置,按「点此重建」就好。");
}

TEST(NotifyDirect, SwitchOffLeavesTheGateUntouched) {
  FakeToaster t;
  FakeRegistration reg;
  FakeClock clock{at(2026, 3, 10, 9, 0)};
  NotifyPortsScope scope(&t, &reg, &clock);
  Json off = {{"notifications", false}}, on = {{"notifications", true}};
  notify::task_linger(scope, &off);
  notify::task_blocked(scope, &off);
  EXPECT_EQ(t.shown(), 0u);
  notify::task_linger(scope, &on);
  ASSERT_EQ(t.shown(), 1u);
  EXPECT_EQ(t.primaries[0].message, "没关干净:定时任务还在,明早还会自动登录。点开设置,把开关再关一次试试。");
}

// --- registration -------------------------------------------------------------------------

TEST(NotifyRegistration, FileUri) {
  EXPECT_EQ(notify::file_uri("C:\\Users\\张 三\\ronavi-icon-256.png"),
            "file:///C:/Users/%E5%BC%A0%20%E4%B8%89/ronavi-icon-256.png");
  EXPECT_EQ(notify::file_uri("/home/a b/x~_.-y.png"), "file:///home/a%20b/x~_.-y.png");
}

TEST(NotifyRegistration, IconCopiedIntoTheDataDirOnce) {
  FakeToaster t;
  FakeRegistration reg;
  FakeClock clock;
  TempDataDir dir;
  NotifyPortsScope scope(&t, &reg, &clock);
  // No icon anywhere: registered without one.
  // Given with a trailing separator, as users write folders.
  ronavi::platform::env_set("RONAVI_STATIC_DIR", ronavi::files::u8string(dir / "pkg/app/static/"));
  EXPECT_TRUE(notify::register_aumid(scope));
  ASSERT_EQ(reg.identity_icons.size(), 1u);
  EXPECT_FALSE(reg.identity_icons[0]);
  // An icon in the package folder is copied and the copy is registered.
  fs::create_directories(dir / "pkg/app/static");
  std::ofstream(dir / "pkg/ronavi-icon-256.png") << "png";
  EXPECT_TRUE(notify::register_aumid(scope));
  ASSERT_TRUE(reg.identity_icons[1]);
  auto data_icon = ronavi::files::u8string(fs::absolute(dir / "ronavi-icon-256.png"));
  EXPECT_EQ(reg.identity_icons[1]->path, data_icon);
  EXPECT_EQ(reg.identity_icons[1]->uri, notify::file_uri(data_icon));
  fs::remove(dir / "pkg/ronavi-icon-256.png");
  EXPECT_TRUE(notify::register_aumid(scope));
  EXPECT_EQ(reg.identity_icons[2]->path, data_icon);
  ronavi::platform::env_unset("RONAVI_STATIC_DIR");
  // A registry failure is reported as false with its log line.
  LogCapture logs;
  reg.identity_answer = {false, "RegSetValueExW 5"};
  EXPECT_FALSE(notify::register_aumid(scope));
  EXPECT_TRUE(logs.contains("WARNING ronavi.core.notify: notify: AUMID 注册失败: RegSetValueExW 5"));
}

class NotifyShortcut : public ::testing::Test {
 protected:
  void SetUp() override {
    // u8path: a narrow literal is the ANSI code page on Windows.
    per_user = ronavi::files::u8string(dir.path() / "appdata" / ronavi::files::u8path("若纳.lnk"));
    machine = ronavi::files::u8string(dir.path() / "programdata" / ronavi::files::u8path("若纳.lnk"));
    reg.start_menu = {{per_user, true}, {machine, false}};
  }
  void touch(const std::string& p) {
    fs::create_directories(ronavi::files::u8path(p).parent_path());
    std::ofstream(ronavi::files::u8path(p)) << "lnk";
  }
  TempDataDir dir;
  FakeToaster t;
  FakeRegistration reg;
  FakeClock clock;
  NotifyPortsScope scope{&t, &reg, &clock};
  std::string per_user, machine;
};

TEST_F(NotifyShortcut, AlreadyStampedIsNotRewritten) {
  touch(per_user);
  reg.links[per_user] = "Ronavi.Ronavi";
  EXPECT_TRUE(notify::ensure_shortcut_aumid(scope));
  EXPECT_TRUE(reg.stamped.empty());
}

TEST_F(NotifyShortcut, RefusedMachineLinkGetsAPerUserCopy) {
  touch(machine);
  reg.links[machine] = "";
  reg.refuse.push_back(machine);
  reg.targets[machine] = "C:\\Program Files\\Ronavi\\ronavi.exe";
  LogCapture logs;
  EXPECT_TRUE(notify::ensure_shortcut_aumid(scope));
  ASSERT_EQ(reg.created.size(), 1u);
  EXPECT_EQ(reg.created[0], std::make_pair(per_user, std::string("C:\\Program Files\\Ronavi\\ronavi.exe")));
  EXPECT_TRUE(logs.contains("notify: .lnk 在位改被拒(若纳.lnk: IPersistFile.Load hr=0x80070005),按需落 per-user 副本"));
  EXPECT_TRUE(logs.contains("notify: 已落 per-user 开始菜单快捷方式 " + per_user));
}

TEST_F(NotifyShortcut, UnstampedLinkIsStampedAndNoLinkIsFalse) {
  EXPECT_FALSE(notify::ensure_shortcut_aumid(scope));
  EXPECT_TRUE(reg.stamped.empty() && reg.created.empty());
  touch(per_user);
  reg.links[per_user] = "Other.App";
  LogCapture logs;
  EXPECT_TRUE(notify::ensure_shortcut_aumid(scope));
  EXPECT_EQ(reg.stamped, std::vector<std::string>{per_user});
  EXPECT_TRUE(logs.contains("notify: .lnk AUMID 已写入 " + per_user));
}
