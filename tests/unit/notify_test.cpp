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
      EXPECT_FALSE(d.net_state) << "row " << r.row;
      continue;
    }
    ASSERT_TRUE(d.net_state) << "row " << r.row;
    EXPECT_STREQ(ronavi::ensure::to_text(*d.net_state), r.net) << "row " << r.row;
    Json expect = sent;
    if (r.kind) expect[*r.kind] = record(today, now);  // only an opened gate writes
    EXPECT_EQ(d.sent, expect) << "row " << r.row;
  }
}

TEST(NotifyDecide, ClosedGateGivesNoKindButKeepsUpdates) {
  Json sent = {{"fail_net", record("2026-03-10", at(2026, 3, 10, 7, 0))}};
  auto d = notify::decide_notify(false, std::nullopt, false, 0, sent, "2026-03-10", at(2026, 3, 10, 7, 10), false);
  EXPECT_FALSE(d.kind);
  EXPECT_EQ(d.net_state, ronavi::ensure::NetState::down);
  EXPECT_EQ(d.sent, sent);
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
  ronavi::ensure::RunState state;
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
    ronavi::ensure::RunState st = state;
    st.maintenance_streak = c.streak;
    toaster.notices.clear();
    notify::apply_notify(scope, cfg, st, c.connected, c.outcome, std::string("登录被拒:密码错了"), false, false, 2);
    ASSERT_EQ(toaster.notices.size(), 1u) << c.title;
    EXPECT_EQ(toaster.notices[0].title, c.title);
    EXPECT_EQ(toaster.notices[0].message, c.body);
    EXPECT_EQ(toaster.notices[0].launch, c.launch);
    EXPECT_EQ(ronavi::ensure::ledger_json(st).size(), 1u);
  }
}

// A hand-edited streak far outside any integer counts as a long streak
// (no out-of-range float conversion).
TEST_F(NotifyApply, HugeFloatStreakCountsAsLong) {
  ronavi::files::atomic_write(dir / "ensure_state.json", R"({"maintenance_streak": 1e300})", "t");
  ronavi::ensure::RunState st = ronavi::ensure::load_state();
  notify::apply_notify(scope, cfg, st, false, ronavi::drcom::Verdict::unexpected, std::string("x"), false, false, 1);
  ASSERT_EQ(toaster.notices.size(), 1u);
  EXPECT_EQ(toaster.notices[0].title, "若纳一直登不上");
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
    ronavi::ensure::RunState st = state;
    Json conf = {{"notifications", c.notifications}};
    toaster.present = c.window;
    toaster.notices.clear();
    notify::apply_notify(scope, conf, st, c.connected, std::nullopt, std::nullopt, false, c.attended, c.tries);
    EXPECT_EQ(toaster.notices.size(), 0u) << c.name;
    EXPECT_TRUE(st.notify_sent.find(c.kind)) << c.name;
    // Later the same day, with nothing in the way: still no toast.
    toaster.present = false;
    clock.advance(3 * 3600);
    notify::apply_notify(scope, cfg, st, c.connected, std::nullopt, std::nullopt, false, false, 2);
    EXPECT_EQ(toaster.notices.size(), 0u) << c.name;
    clock.advance(-3 * 3600);
  }
}

TEST_F(NotifyApply, SuccessIgnoresTheWindowAndVacation) {
  toaster.present = true;
  notify::apply_notify(scope, cfg, state, true, std::nullopt, std::nullopt, true, false, 1);
  EXPECT_EQ(toaster.notices.size(), 1u);
  EXPECT_EQ(state.last_net_state, ronavi::ensure::NetState::up);
}

TEST_F(NotifyApply, VacationWritesNoLedgerRecordForFailures) {
  for (auto outcome : {std::optional<ronavi::drcom::Verdict>(ronavi::drcom::Verdict::rejected),
                       std::optional<ronavi::drcom::Verdict>(ronavi::drcom::Verdict::unexpected),
                       std::optional<ronavi::drcom::Verdict>()}) {
    ronavi::ensure::RunState st = state;
    st.maintenance_streak = 4;
    notify::apply_notify(scope, cfg, st, false, outcome, std::string("x"), true);
    EXPECT_TRUE(st.notify_sent.empty());
    EXPECT_TRUE(st.last_net_state);
  }
  EXPECT_EQ(toaster.notices.size(), 0u);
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
    ronavi::ensure::RunState st;
    std::vector<std::string> keys;
    for (const Json before = st; auto& [k, v] : before.items()) keys.push_back(k);
    toaster.notices.clear();
    deps.apply_notify(cfg, st, c.facts);
    if (c.title) {
      ASSERT_EQ(toaster.notices.size(), 1u) << c.name;
      EXPECT_EQ(toaster.notices[0].title, c.title) << c.name;
      EXPECT_EQ(toaster.notices[0].message, c.body) << c.name;
    } else {
      EXPECT_EQ(toaster.notices.size(), 0u) << c.name;
    }
    Json expect_ledger = Json::object();
    if (c.recorded) expect_ledger[c.recorded] = record("2026-03-10", clock.now());
    EXPECT_EQ(ronavi::ensure::ledger_json(st), expect_ledger) << c.name;
    std::vector<std::string> after;
    for (const Json merged = st; auto& [k, v] : merged.items()) after.push_back(k);
    EXPECT_EQ(after, keys) << c.name << ": merged in place, no key added or moved";
  }
}

// --- delivery record to log lines ----------------------------------------------------

namespace {

using ronavi::platform::Attempt;
using ronavi::platform::Channel;
using ronavi::platform::Delivery;
using O = ronavi::platform::Outcome;

Attempt step(Channel channel, const char* via, O outcome, std::string detail = "", int exit_code = -1) {
  return {channel, via, outcome, std::move(detail), exit_code};
}

std::vector<std::string> notify_lines(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& l : logs.lines())
    if (l.find(" ronavi.core.notify: ") != std::string::npos) out.push_back(l);
  return out;
}

}  // namespace

TEST(NotifySend, LogLinesAndResultFollowTheDeliveryRecord) {
  const std::string W = "WARNING ronavi.core.notify: notify: ", I = "INFO ronavi.core.notify: notify: ";
  const std::string kept = W + "通知没能送到桌面,只记在日志里: 标题 / 正文";
  const Attempt winrt_broken = step(Channel::service, "WinRT", O::failed, "boom");
  const Attempt dbus_broken = step(Channel::service, "D-Bus", O::failed, "no bus");
  const Attempt tray_shown = step(Channel::balloon, "tray", O::shown, "");
  struct Case {
    const char* name;
    Delivery record;
    std::optional<bool> result;
    std::vector<std::string> lines;  // in order
  } cases[] = {
      {"service shows it", {Channel::service, {step(Channel::service, "WinRT", O::shown)}, {}}, true, {}},
      {"setting holds it back",
       {Channel::service, {step(Channel::service, "WinRT", O::shown)}, "DisabledForUser"},
       true,
       {W + "系统侧通知设置=DisabledForUser(勿扰/被禁?),横幅可能不显示"}},
      {"slow service",
       {Channel::service, {step(Channel::service, "D-Bus", O::unanswered)}, {}},
       true,
       {W + "通知服务 2 秒内没回应 Notify,按已送达处理(不再用 notify-send 重发)"}},
      {"refused, balloon shown",
       {Channel::balloon, {step(Channel::service, "WinRT", O::refused, "x"), tray_shown}, "DisabledForApplication"},
       false,
       {W + "系统侧通知设置=DisabledForApplication(勿扰/被禁?),横幅可能不显示",
        W + "Toast Failed 事件 — 平台拒绝/静默丢弃,降级托盘气泡"}},
      {"refused, no balloon here",
       {std::nullopt, {step(Channel::service, "D-Bus", O::refused, "denied")}, {}},
       false,
       {W + "Toast Failed 事件 — 平台拒绝/静默丢弃,降级托盘气泡", kept}},
      {"broken, the helper takes it",
       {Channel::helper, {winrt_broken, step(Channel::helper, "powershell", O::handed_over)}, {}},
       std::nullopt,
       {I + "WinRT 主通道失败,降级 powershell: boom"}},
      {"helper exits, balloon shown",
       {Channel::balloon,
        {winrt_broken, step(Channel::helper, "powershell", O::exited, "  oops \n", 1), tray_shown},
        {}},
       false,
       {I + "WinRT 主通道失败,降级 powershell: boom", W + "发送失败(rc=1): oops"}},
      {"helper's output cut to 120 characters",
       {std::nullopt,
        {dbus_broken, step(Channel::helper, "notify-send", O::exited, " " + std::string(130, 'x'), 2)},
        {}},
       false,
       {I + "D-Bus 主通道失败,降级 notify-send: no bus", W + "发送失败(rc=2): " + std::string(120, 'x'), kept}},
      {"helper breaks, no balloon window",
       {std::nullopt,
        {winrt_broken, step(Channel::helper, "powershell", O::failed, "  oops \n"),
         step(Channel::balloon, "tray", O::no_window)},
        {}},
       false,
       {I + "WinRT 主通道失败,降级 powershell: boom", W + "发送异常: oops", W + "托盘气泡宿主窗口创建失败"}},
      {"balloon icon refused",
       {std::nullopt, {step(Channel::service, "WinRT", O::refused), step(Channel::balloon, "tray", O::no_icon)}, {}},
       false,
       {W + "Toast Failed 事件 — 平台拒绝/静默丢弃,降级托盘气泡", W + "Shell_NotifyIcon(气泡)失败"}},
      {"balloon breaks",
       {std::nullopt,
        {step(Channel::service, "WinRT", O::refused), step(Channel::balloon, "tray", O::failed, "x")},
        {}},
       false,
       {W + "Toast Failed 事件 — 平台拒绝/静默丢弃,降级托盘气泡", W + "托盘气泡异常: x"}},
      {"no desktop channel at all",
       {std::nullopt, {dbus_broken, step(Channel::helper, "notify-send", O::failed, "notify-send 无法启动")}, {}},
       false,
       {I + "D-Bus 主通道失败,降级 notify-send: no bus", W + "发送异常: notify-send 无法启动", kept}},
  };
  for (const auto& c : cases) {
    FakeToaster t;
    FakeRegistration reg;
    FakeClock clock;
    TempDataDir dir;
    NotifyPortsScope scope(&t, &reg, &clock);
    t.answer = c.record;
    LogCapture logs;
    EXPECT_EQ(notify::send(scope, "标题", "正文", notify::LAUNCH_STATUS), c.result) << c.name;
    EXPECT_EQ(notify_lines(logs), c.lines) << c.name;
    ASSERT_EQ(t.notices.size(), 1u);
    EXPECT_EQ(t.notices[0].title, "标题");
    EXPECT_EQ(t.notices[0].message, "正文");
    EXPECT_EQ(reg.identity_icons.size(), 1u) << "the identity is registered before every toast";
  }
}

// The notice kept only in the log names no student number.
TEST(NotifySend, NoticeKeptInTheLogIsScrubbed) {
  FakeToaster t;
  FakeRegistration reg;
  FakeClock clock;
  TempDataDir dir;
  NotifyPortsScope scope(&t, &reg, &clock);
  t.answer = {std::nullopt, {step(Channel::service, "D-Bus", O::refused)}, {}};
  LogCapture logs;
  EXPECT_EQ(notify::send(scope, "自动登录没成功", "登录被拒:账号 2023123456789 不存在"), false);
  EXPECT_TRUE(
      logs.contains("WARNING ronavi.core.notify: notify: 通知没能送到桌面,只记在日志里: 自动登录没成功 / 登录被拒:账号 "
                    "2023…6789 不存在"));
  EXPECT_FALSE(logs.contains("2023123456789"));
}

TEST(NotifySend, NoticeOffersTheClickOnlyWhenRegistered) {
  FakeToaster t;
  FakeRegistration reg;
  FakeClock clock;
  TempDataDir dir;
  NotifyPortsScope scope(&t, &reg, &clock);
  reg.protocol = false;
  notify::send(scope, "a", "b", notify::LAUNCH_FORM);
  reg.protocol = true;
  EXPECT_EQ(notify::send_test(scope), true);
  ASSERT_EQ(t.notices.size(), 2u);
  EXPECT_FALSE(t.notices[0].clickable);
  EXPECT_EQ(t.notices[0].launch, "ronavi://v-form");
  EXPECT_TRUE(t.notices[1].clickable);
  EXPECT_EQ(t.notices[1].title, "若纳通知自检");
  EXPECT_EQ(t.notices[1].message, "看到这条,说明若纳的通知是通的;点它可以打开状态页");
  EXPECT_EQ(t.notices[1].launch, "ronavi://v-status");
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
  EXPECT_EQ(t.notices[0].title, "若纳");
  EXPECT_EQ(t.notices[0].message, ronavi::platform::wording().task_blocked_notice);
  EXPECT_EQ(t.notices[0].launch, "ronavi://settings");
  EXPECT_EQ(t.notices[1].message, "定时任务不见了,自动登录可能已经停了。点开设置,按「点此重建」就好。");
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
  EXPECT_EQ(t.notices[0].message, "没关干净:定时任务还在,明早还会自动登录。点开设置,把开关再关一次试试。");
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
