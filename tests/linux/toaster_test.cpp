// The Linux notice and registration backends against a real session bus
// (tests/linux/run_on_private_bus.sh) with our notification recorder.

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/notify.h"
#include "platform/env.h"
#include "platform/linux/registration_linux.h"
#include "platform/linux/toaster_linux.h"
#include "platform/linux/window_state.h"
#include "support/fake_clock.h"
#include "support/fake_ports.h"
#include "support/test_ports.h"
#include "support/temp_dir.h"

// Sends notices through the notify module with the Linux backends plugged in, and checks what a
// recorder process on the session bus wrote to its log. The fixture installs its toaster,
// registration and clock as ports, while a Recorder object in a test decides whether a
// notification server exists and what it offers. Program starts go to a fake runner, so clicks and
// the notify-send fallback show up as recorded command lines. The last two tests cover Exec
// quoting and window presence and need no bus.
extern char** environ;

namespace notify = ronavi::notify;
namespace fs = std::filesystem;
namespace ld = ronavi::platform::linux_desktop;
using ronavi::test::FakeClock;
using ronavi::test::FakeProcessRunner;
using ronavi::test::LogCapture;
using ronavi::test::TempDataDir;

namespace {

// Asks the bus daemon and not the named service, so it works when nobody owns the name. No bus or
// a failed call counts as not owned.
bool name_owned(const char* name) {
  GError* e = nullptr;
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!c) {
    g_clear_error(&e);
    return false;
  }
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &e);
  g_object_unref(c);
  if (!r) {
    g_clear_error(&e);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned;
}

// Polls `f` up to 100 times with 20 ms between, about 2 seconds plus the time `f` itself takes.
// The first try comes before any wait.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 100; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class Recorder {
 public:
  explicit Recorder(const fs::path& log, bool actions = true, bool markup = false, bool notify_only = false,
                    int notify_delay_ms = 0, bool refuse = false) {
    auto bin = ronavi::platform::env_get("RONAVI_NOTIFY_RECORDER_BIN");
    if (!bin) return;
    std::vector<std::string> args{*bin, "--log", log.string()};
    if (!actions) args.push_back("--no-actions");
    if (markup) args.push_back("--body-markup");
    if (notify_only) args.push_back("--notify-only");
    if (notify_delay_ms) args.insert(args.end(), {"--slow-notify", std::to_string(notify_delay_ms)});
    if (refuse) args.push_back("--refuse");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, bin->c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    if (pid_ > 0) eventually([] { return name_owned("org.freedesktop.Notifications"); });
  }
  ~Recorder() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    eventually([] { return !name_owned("org.freedesktop.Notifications"); });
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// One JSON object per line. A missing file gives an empty list, and a line that is not valid JSON
// throws.
std::vector<nlohmann::json> read_log(const fs::path& p) {
  std::vector<nlohmann::json> out;
  std::ifstream f(p);
  std::string line;
  while (std::getline(f, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Plays the user's click by asking the recorder to report `action` for notice `id`. The ASSERTs
// return from this helper only; the calling test goes on.
void invoke(unsigned id, const char* action) {
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_TRUE(c);
  GError* e = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.Notifications", "/org/ronavi/NotifyRecorder",
                                            "org.ronavi.NotifyRecorder", "Invoke", g_variant_new("(us)", id, action),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &e);
  g_object_unref(c);
  ASSERT_TRUE(r) << (e ? e->message : "");
  g_variant_unref(r);
}

class LinuxNotice : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ronavi::platform::env_get("DBUS_SESSION_BUS_ADDRESS") ||
        !ronavi::platform::env_get("RONAVI_NOTIFY_RECORDER_BIN"))
      GTEST_SKIP() << "needs run_on_private_bus.sh and RONAVI_NOTIFY_RECORDER_BIN";
    // A clean registration per test.
    std::error_code ec;
    fs::remove(ld::desktop_entry_path(), ec);
    fs::remove(ld::mimeapps_path(), ec);
    ports.use(toaster).use(reg).use(clock);
    notify::reset_direct_ledger();
  }

  TempDataDir dir;
  FakeClock clock;
  FakeProcessRunner runner;
  ld::LinuxToaster toaster{&runner};
  ld::LinuxRegistration reg;
  ronavi::test::TestPorts ports;
  fs::path log = dir / "notices.jsonl";
};

}  // namespace

TEST_F(LinuxNotice, NotifyCallShapeAndClickOpensTheLaunchUri) {
  Recorder rec(log);
  ASSERT_TRUE(rec.running());
  ASSERT_TRUE(notify::register_protocol(ports));
  EXPECT_EQ(notify::send(ports, "若纳已自动登录成功 ✓", "今天的网已经登好(07:05) <b>&", notify::LAUNCH_STATUS), true);
  auto lines = read_log(log);
  ASSERT_EQ(lines.size(), 1u);
  const auto& n = lines[0];
  EXPECT_EQ(n["app_name"], "若纳");
  EXPECT_EQ(n["replaces_id"], 0);
  EXPECT_EQ(n["summary"], "若纳已自动登录成功 ✓");
  EXPECT_EQ(n["body"], "今天的网已经登好(07:05) <b>&");  // no body-markup offered: sent as is
  EXPECT_EQ(n["hints"]["desktop-entry"], "ronavi");
  EXPECT_EQ(n["actions"], nlohmann::json::array({"default", "打开若纳"}));
  EXPECT_EQ(n["expire_timeout"], -1);

  invoke(n["id"].get<unsigned>(), "default");
  ASSERT_TRUE(eventually([&] { return !runner.detached.empty(); }));
  EXPECT_EQ(runner.detached[0], (std::vector<std::string>{ronavi::platform::executable_path(), "ronavi://v-status"}));
}

TEST_F(LinuxNotice, NoClickWithoutProtocolOrWithoutServerActions) {
  {
    Recorder rec(log);
    ASSERT_TRUE(rec.running());
    EXPECT_FALSE(notify::protocol_registered(ports));
    EXPECT_EQ(notify::send(ports, "t", "m"), true);
  }
  ASSERT_TRUE(notify::register_protocol(ports));
  {
    Recorder rec(log, /*actions=*/false);
    ASSERT_TRUE(rec.running());
    EXPECT_EQ(notify::send(ports, "t2", "m2"), true);
  }
  auto lines = read_log(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["actions"], nlohmann::json::array());
  EXPECT_EQ(lines[1]["actions"], nlohmann::json::array());
}

TEST_F(LinuxNotice, BodyIsEscapedForAServerThatReadsMarkup) {
  Recorder rec(log, true, /*markup=*/true);
  ASSERT_TRUE(rec.running());
  EXPECT_EQ(notify::send(ports, "a <b> & c", "登录被拒:<i>x</i> & y"), true);
  auto lines = read_log(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["summary"], "a <b> & c");  // the summary is never markup
  EXPECT_EQ(lines[0]["body"], "登录被拒:&lt;i&gt;x&lt;/i&gt; &amp; y");
}

TEST_F(LinuxNotice, ServerWithoutGetCapabilitiesStillTakesTheNotice) {
  Recorder rec(log, true, false, /*notify_only=*/true);
  ASSERT_TRUE(rec.running());
  ASSERT_TRUE(notify::register_protocol(ports));
  EXPECT_EQ(notify::send(ports, "连不上校园网", "今天没登上 & <x>"), true);
  EXPECT_TRUE(runner.calls.empty()) << "no notify-send for a server that is there";
  auto lines = read_log(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["summary"], "连不上校园网");
  EXPECT_EQ(lines[0]["body"], "今天没登上 & <x>");  // markup not offered: sent as is
  EXPECT_EQ(lines[0]["actions"], nlohmann::json::array());
}

// A server slower than the call's wait has the notice all the same: no
// second copy through notify-send.
TEST_F(LinuxNotice, SlowServerGetsTheNoticeOnce) {
  Recorder rec(log, true, false, false, /*notify_delay_ms=*/3000);
  ASSERT_TRUE(rec.running());
  LogCapture logs;
  EXPECT_EQ(notify::send(ports, "连不上校园网", "今天没登上"), true);
  EXPECT_TRUE(runner.calls.empty()) << "notify-send was started";
  EXPECT_EQ(read_log(log).size(), 1u);
  EXPECT_TRUE(logs.contains("通知服务 2 秒内没回应 Notify,按已送达处理"));
}

// A server that refuses the notice is not handed it again through
// notify-send; with no balloon here the notice stays in the log.
TEST_F(LinuxNotice, RefusedNoticeIsNotSentAgain) {
  Recorder rec(log, true, false, false, 0, /*refuse=*/true);
  ASSERT_TRUE(rec.running());
  LogCapture logs;
  EXPECT_EQ(notify::send(ports, "标题", "正文"), false);
  EXPECT_TRUE(runner.calls.empty()) << "notify-send was started";
  EXPECT_TRUE(read_log(log).empty());
  EXPECT_TRUE(logs.contains("WARNING ronavi.core.notify: notify: Toast Failed 事件 — 平台拒绝/静默丢弃,降级托盘气泡"));
  EXPECT_TRUE(logs.contains("WARNING ronavi.core.notify: notify: 通知没能送到桌面,只记在日志里: 标题 / 正文"));
}

TEST_F(LinuxNotice, WithoutServerFallsBackToNotifySendThenTheLog) {
  ASSERT_FALSE(name_owned("org.freedesktop.Notifications"));
  LogCapture logs;
  runner.fallback = {true, false, 0, "", ""};
  EXPECT_EQ(notify::send(ports, "标题", "正文"), std::nullopt);
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(runner.calls[0], (std::vector<std::string>{"notify-send", "--app-name=若纳",
                                                       "--hint=string:desktop-entry:ronavi", "--", "标题", "正文"}));
  EXPECT_TRUE(logs.contains("INFO ronavi.core.notify: notify: D-Bus 主通道失败,降级 notify-send: "));

  runner.fallback = {true, false, 1, "", "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown\n"};
  EXPECT_EQ(notify::send(ports, "标题", "正文"), false);
  EXPECT_TRUE(logs.contains(
      "WARNING ronavi.core.notify: notify: 发送失败(rc=1): GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown"));
  EXPECT_TRUE(logs.contains("WARNING ronavi.core.notify: notify: 通知没能送到桌面,只记在日志里: 标题 / 正文"));

  // The real notify-send meets the same empty bus.
  ld::LinuxToaster real;
  ports.use(real);
  LogCapture logs2;
  EXPECT_EQ(notify::send(ports, "标题2", "正文2"), false);
  EXPECT_TRUE(logs2.contains("WARNING ronavi.core.notify: notify: 发送失败(rc=1): ")) << logs2.lines().size();
  EXPECT_TRUE(logs2.contains("只记在日志里: 标题2 / 正文2"));
}

TEST_F(LinuxNotice, DesktopEntryAndDefaultHandler) {
  EXPECT_FALSE(notify::protocol_registered(ports));
  EXPECT_FALSE(notify::aumid_registered(ports));
  fs::create_directories(fs::path(ld::mimeapps_path()).parent_path());
  std::ofstream(ld::mimeapps_path()) << "[Default Applications]\ntext/html=firefox.desktop\n\n[Added Associations]\n"
                                        "image/png=eog.desktop;\n";
  ASSERT_TRUE(notify::register_protocol(ports));
  ASSERT_TRUE(notify::register_aumid(ports));
  EXPECT_TRUE(notify::protocol_registered(ports));
  EXPECT_TRUE(notify::aumid_registered(ports));
  std::ifstream m(ld::mimeapps_path());
  std::string mime((std::istreambuf_iterator<char>(m)), std::istreambuf_iterator<char>());
  EXPECT_EQ(mime,
            "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/ronavi=ronavi.desktop\n\n"
            "[Added Associations]\nimage/png=eog.desktop;\n");
  std::ifstream d(ld::desktop_entry_path());
  std::string entry((std::istreambuf_iterator<char>(d)), std::istreambuf_iterator<char>());
  EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\nName=若纳\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nExec=" + ld::exec_line(ronavi::platform::executable_path()) + "\n"), std::string::npos);
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/ronavi;\n"), std::string::npos);
  // Idempotent: a second round changes nothing.
  ASSERT_TRUE(notify::register_protocol(ports));
  std::ifstream m2(ld::mimeapps_path());
  std::string mime2((std::istreambuf_iterator<char>(m2)), std::istreambuf_iterator<char>());
  EXPECT_EQ(mime2, mime);
  // No shell links here.
  EXPECT_FALSE(notify::ensure_shortcut_aumid(ports));
}

// Two layers of escaping apply, Exec quoting and then the string escaping of desktop files. A "$"
// becomes "\$" and then "\\$"; a single backslash doubles twice into four. A "%" is doubled so
// that it is not read as a field code, and a path with a line break gives no line at all.
TEST(LinuxRegistration, ExecLineQuoting) {
  struct Case {
    const char* exe;
    const char* exec;
  } cases[] = {
      {"/opt/ronavi/ronavi", R"("/opt/ronavi/ronavi" %u)"},
      {"/home/a b/若纳/ronavi", R"("/home/a b/若纳/ronavi" %u)"},
      {"/x/$HOME`id`/\"q\"/100%/r", R"("/x/\\$HOME\\`id\\`/\\"q\\"/100%%/r" %u)"},
      {"/x\\y", R"("/x\\\\y" %u)"},
      {"/x\ny", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ld::exec_line(c.exe), c.exec) << c.exe;
}

TEST(LinuxWindowState, PresenceFollowsThePublishedState) {
  if (!ronavi::platform::env_get("XDG_RUNTIME_DIR")) GTEST_SKIP() << "no XDG_RUNTIME_DIR";
  ld::LinuxToaster t;
  ld::clear_window_state();
  EXPECT_FALSE(t.window_present());
  ASSERT_TRUE(ld::publish_window_state(true, false));
  EXPECT_TRUE(t.window_present());
  ASSERT_TRUE(ld::publish_window_state(true, true));
  EXPECT_FALSE(t.window_present());
  // A state left behind by a process that is gone does not count.
  std::ofstream(ld::window_state_path()) << R"({"pid": 999999999, "start": "1", "shown": true, "minimized": false})";
  EXPECT_FALSE(t.window_present());
  // Unreadable state counts as no window and must not throw.
  std::ofstream(ld::window_state_path()) << "{not json";
  EXPECT_FALSE(t.window_present());
  ld::clear_window_state();
}
