// The Windows notice and registration backends, under Wine: the registry,
// shell links, windows and the tray are real there; powershell is a silent
// stub, so that channel is driven through a process double.

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "core/notify.h"
#include "base/files.h"
#include "platform/env.h"
#include "platform/win32/registration_win32.h"
#include "platform/win32/toast_xml.h"
#include "platform/win32/toaster_win32.h"
#include "base/win32/wstr.h"
#include "support/fake_clock.h"
#include "support/fake_ports.h"
#include "support/test_ports.h"
#include "support/temp_dir.h"

namespace notify = ronavi::notify;
namespace fs = std::filesystem;
namespace w32 = ronavi::platform::win32;
using ronavi::platform::Attempt;
using ronavi::platform::Channel;
using ronavi::platform::Notice;
using ronavi::platform::Outcome;
using ronavi::test::FakeClock;
using ronavi::test::FakeProcessRunner;
using ronavi::test::FakeSleeper;
using ronavi::test::LogCapture;
using ronavi::test::TempDataDir;

namespace {

// Reads one string value under HKCU, where a null name means the key's default value. A missing
// value, one of another type and one too long for the buffer all come back as nullopt, so a caller
// can tell "not there" from "there".
std::optional<std::wstring> reg_read(const wchar_t* key, const wchar_t* name) {
  wchar_t buf[2048];
  // RegGetValueW counts in bytes, so this has to be sizeof and not the 2048 elements.
  DWORD size = sizeof(buf);
  if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
    return std::nullopt;
  // RegGetValueW terminates the string even if it was stored without a terminator, so building
  // from the bare pointer stops in time.
  return std::wstring(buf);
}

// Removes the two trees that the registration calls write. The results are ignored because an
// absent key is the usual case. These are the account's real keys, so a run also drops a
// registration that was there before it.
void clean_registry() {
  RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Classes\\ronavi");
  RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Classes\\AppUserModelId\\Ronavi.Ronavi");
}

class Win32Notify : public ::testing::Test {
 protected:
  void SetUp() override {
    clean_registry();
    ports.use(toaster).use(reg).use(clock);
  }
  void TearDown() override { clean_registry(); }
  TempDataDir dir;
  FakeClock clock;
  FakeProcessRunner runner;
  FakeSleeper sleeper;
  w32::Win32Toaster toaster{&runner, &sleeper};
  w32::Win32Registration reg;
  ronavi::test::TestPorts ports;
};

}  // namespace

TEST_F(Win32Notify, ProtocolAndIdentityInTheRegistry) {
  EXPECT_FALSE(notify::protocol_registered(ports));
  EXPECT_FALSE(notify::aumid_registered(ports));
  ASSERT_TRUE(notify::register_protocol(ports));
  ASSERT_TRUE(notify::register_aumid(ports));
  EXPECT_TRUE(notify::protocol_registered(ports));
  EXPECT_TRUE(notify::aumid_registered(ports));
  EXPECT_EQ(reg_read(L"Software\\Classes\\ronavi", nullptr), L"URL:ronavi protocol");
  EXPECT_EQ(reg_read(L"Software\\Classes\\ronavi", L"URL Protocol"), L"");
  std::wstring exe = ronavi::wstr::widen(ronavi::platform::executable_path());
  EXPECT_EQ(reg_read(L"Software\\Classes\\ronavi\\shell\\open\\command", nullptr), L"\"" + exe + L"\" \"%1\"");
  EXPECT_EQ(reg_read(L"Software\\Classes\\AppUserModelId\\Ronavi.Ronavi", L"DisplayName"), L"若纳");

  // An icon beside nothing but the data directory: registered as its file URI.
  std::ofstream(dir / "ronavi-icon-256.png") << "png";
  ASSERT_TRUE(notify::register_aumid(ports));
  auto uri = reg_read(L"Software\\Classes\\AppUserModelId\\Ronavi.Ronavi", L"IconUri");
  ASSERT_TRUE(uri);
  EXPECT_EQ(ronavi::wstr::narrow(*uri),
            notify::file_uri(ronavi::files::u8string(fs::absolute(dir / "ronavi-icon-256.png"))));
  // Once the icon is gone the earlier IconUri stays.
  fs::remove(dir / "ronavi-icon-256.png");
  ASSERT_TRUE(notify::register_aumid(ports));
  EXPECT_EQ(reg_read(L"Software\\Classes\\AppUserModelId\\Ronavi.Ronavi", L"IconUri"), uri);
}

// Wine's shell link answers E_NOTIMPL for the property store's GetValue.
bool property_store_missing(const ronavi::platform::ShortcutIdentity& id) {
  // The whole message is compared, so any other HRESULT still counts as a real failure and does
  // not lead to a skip.
  return !id.ok && id.error == "GetValue hr=0x80004001";
}

// The checks that need no property store come first, so they have already run where the rest is
// skipped.
TEST_F(Win32Notify, ShellLinkTargetAndIdentity) {
  std::string lnk = ronavi::files::u8string(dir / "若纳.lnk");
  std::string target = ronavi::platform::executable_path();
  auto made = reg.create_stamped_shortcut(lnk, target, "Ronavi.Ronavi");
  ASSERT_TRUE(made.ok) << made.error;
  auto t = reg.shortcut_target(lnk);
  ASSERT_TRUE(t);
  // Only the file names are compared, so a directory that comes back spelled differently does not
  // fail the test.
  EXPECT_EQ(fs::path(ronavi::files::u8path(*t)).filename(), fs::path(ronavi::files::u8path(target)).filename());
  // Broken or missing files report the failing call.
  std::ofstream(dir / "junk.lnk") << "not a link";
  auto bad = reg.read_shortcut_identity(ronavi::files::u8string(dir / "junk.lnk"));
  EXPECT_FALSE(bad.ok);
  // rfind with position 0 asks whether the text starts with the prefix. The digits of the HRESULT
  // are left open.
  EXPECT_EQ(bad.error.rfind("IPersistFile.Load hr=0x", 0), 0u) << bad.error;
  EXPECT_FALSE(reg.shortcut_target(ronavi::files::u8string(dir / "missing.lnk")));

  auto id = reg.read_shortcut_identity(lnk);
  if (property_store_missing(id)) GTEST_SKIP() << "no shell-link property store here (Wine)";
  ASSERT_TRUE(id.ok) << id.error;
  EXPECT_EQ(id.value, "Ronavi.Ronavi");
  // Stamps a link that already has an identity, so the new one must replace the old one in place.
  auto st = reg.stamp_shortcut(lnk, "Other.App");
  ASSERT_TRUE(st.ok) << st.error;
  EXPECT_EQ(reg.read_shortcut_identity(lnk).value, "Other.App");
}

TEST_F(Win32Notify, StartMenuLinkStampedOrCopiedPerUser) {
  ronavi::platform::env_set("APPDATA", ronavi::files::u8string(dir / "appdata"));
  ronavi::platform::env_set("ProgramData", ronavi::files::u8string(dir / "programdata"));
  auto cands = reg.start_menu_links();
  ASSERT_EQ(cands.size(), 2u);
  EXPECT_TRUE(cands[0].per_user);
  EXPECT_FALSE(cands[1].per_user);
  EXPECT_NE(cands[1].path.find("programdata"), std::string::npos);
  const std::string per_user = cands[0].path, machine = cands[1].path;
  EXPECT_FALSE(notify::ensure_shortcut_aumid(ports));  // no link at all: nothing written
  EXPECT_FALSE(fs::exists(ronavi::files::u8path(per_user)));
  fs::create_directories(ronavi::files::u8path(machine).parent_path());
  ASSERT_TRUE(reg.create_stamped_shortcut(machine, ronavi::platform::executable_path(), "Old.Id").ok);
  LogCapture logs;
  EXPECT_TRUE(notify::ensure_shortcut_aumid(ports));
  if (property_store_missing(reg.read_shortcut_identity(machine))) {
    // The read fails as a refused one would: the per-user copy takes over.
    EXPECT_TRUE(logs.contains("notify: .lnk 在位改被拒(若纳.lnk: GetValue hr=0x80004001),按需落 per-user 副本"));
    EXPECT_TRUE(logs.contains("notify: 已落 per-user 开始菜单快捷方式 " + per_user));
    auto t = reg.shortcut_target(per_user);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, *reg.shortcut_target(machine));
  } else {
    EXPECT_TRUE(logs.contains("notify: .lnk AUMID 已写入 " + machine));
    EXPECT_EQ(reg.read_shortcut_identity(machine).value, "Ronavi.Ronavi");
  }
  ronavi::platform::env_unset("APPDATA");
  ronavi::platform::env_unset("ProgramData");
}

TEST_F(Win32Notify, PowershellStepArgumentsAndResults) {
  std::string xml = w32::toast_xml(Notice{"t", "m", "ronavi://main", true});
  runner.fallback = {true, false, 0, "", ""};
  Attempt ok = toaster.toast_via_powershell(xml);
  EXPECT_EQ(ok.channel, Channel::helper);
  EXPECT_EQ(ok.via, "powershell");
  EXPECT_EQ(ok.outcome, Outcome::handed_over);
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(runner.calls[0], w32::powershell_toast_argv(xml, "Ronavi.Ronavi"));
  EXPECT_EQ(runner.calls[0][0], "powershell");
  runner.fallback = {true, false, 1, "", "\xb4\xed\xce\xf3"};  // "错误" in GBK
  Attempt f = toaster.toast_via_powershell(xml);
  EXPECT_EQ(f.outcome, Outcome::exited);
  EXPECT_EQ(f.exit_code, 1);
  EXPECT_EQ(f.detail, "错误");
  runner.fallback = {true, true, -1, "", ""};
  Attempt t = toaster.toast_via_powershell(xml);
  EXPECT_EQ(t.outcome, Outcome::failed);
  EXPECT_EQ(t.detail, "powershell 超时(10s)");
}

TEST_F(Win32Notify, InProcessStepAnswersWithoutThrowing) {
  // Wine may lack the toast platform; then the step must say failed with
  // one of the known reasons rather than fail in some other way.
  std::optional<std::string> disabled_by;
  Attempt a = toaster.toast_in_process(w32::toast_xml(Notice{"t", "m", "ronavi://main", false}), disabled_by);
  EXPECT_EQ(a.channel, Channel::service);
  EXPECT_EQ(a.via, "WinRT");
  if (a.outcome == Outcome::failed) {
    EXPECT_FALSE(a.detail.empty());
    std::cout << "in-process toast here: " << a.detail << "\n";
  }
}

TEST_F(Win32Notify, BalloonDwellsOnTheInjectedSleeper) {
  Attempt a = toaster.balloon("标题", "正文");
  EXPECT_EQ(a.channel, Channel::balloon);
  if (a.outcome == Outcome::shown) {
    EXPECT_EQ(sleeper.sleeps, std::vector<double>{6});
  } else {
    EXPECT_TRUE(a.outcome == Outcome::no_icon || a.outcome == Outcome::no_window);
    std::cout << "no tray here (outcome " << static_cast<int>(a.outcome) << ")\n";
  }
}

namespace {

// The real backend with its in-process toast scripted: Wine has none.
class ScriptedToastWin32 : public w32::Win32Toaster {
 public:
  using Win32Toaster::Win32Toaster;
  Outcome answer = Outcome::shown;
  std::optional<std::string> setting;
  std::vector<std::string> documents;
  Attempt toast_in_process(const std::string& xml, std::optional<std::string>& disabled_by) override {
    documents.push_back(xml);
    disabled_by = setting;
    return {Channel::service, "WinRT", answer, answer == Outcome::failed ? "boom" : "", -1};
  }
};

std::vector<Channel> channels_tried(const ronavi::platform::Delivery& d) {
  std::vector<Channel> out;
  for (const auto& a : d.attempts) out.push_back(a.channel);
  return out;
}

}  // namespace

// A shown toast ends the walk; a refused one goes straight to the balloon
// (powershell would meet the same refusal); a broken one goes to powershell,
// and to the balloon only when powershell fails too.
TEST_F(Win32Notify, ChainOrder) {
  struct Case {
    const char* name;
    Outcome toast;
    ronavi::platform::ProcessResult powershell;
    std::vector<Channel> tried;
  } cases[] = {
      {"shown", Outcome::shown, {true, false, 0, "", ""}, {Channel::service}},
      {"refused", Outcome::refused, {true, false, 0, "", ""}, {Channel::service, Channel::balloon}},
      {"broken, powershell takes it", Outcome::failed, {true, false, 0, "", ""}, {Channel::service, Channel::helper}},
      {"broken, powershell fails",
       Outcome::failed,
       {true, false, 1, "", "x"},
       {Channel::service, Channel::helper, Channel::balloon}},
  };
  const Notice notice{"标题 & <b>", "正文", "ronavi://v-status", true};
  for (const auto& c : cases) {
    FakeProcessRunner ps;
    FakeSleeper dwell;
    ScriptedToastWin32 t(&ps, &dwell);
    t.answer = c.toast;
    ps.fallback = c.powershell;
    ronavi::platform::Delivery d = t.show(notice);
    EXPECT_EQ(channels_tried(d), c.tried) << c.name;
    ASSERT_EQ(t.documents, std::vector<std::string>{w32::toast_xml(notice)}) << c.name;
    if (!ps.calls.empty()) {
      EXPECT_EQ(ps.calls[0], w32::powershell_toast_argv(t.documents[0], "Ronavi.Ronavi")) << c.name;
    }
    const Attempt& last = d.attempts.back();
    bool took = last.outcome == Outcome::shown || last.outcome == Outcome::handed_over;
    EXPECT_EQ(d.delivered_by, took ? std::optional<Channel>(last.channel) : std::nullopt) << c.name;
  }
}

// Through the core: the record of the real backend gives today's lines.
TEST_F(Win32Notify, BrokenToastAndFailingPowershellAreLogged) {
  ScriptedToastWin32 t(&runner, &sleeper);
  t.answer = Outcome::failed;
  t.setting = "DisabledByGroupPolicy";
  runner.fallback = {true, false, 1, "", "\xb4\xed\xce\xf3\r\n"};
  ports.use(t);
  LogCapture logs;
  EXPECT_EQ(notify::send(ports, "标题", "正文"), false);
  EXPECT_TRUE(logs.contains(
      "WARNING ronavi.core.notify: notify: 系统侧通知设置=DisabledByGroupPolicy(勿扰/被禁?),横幅可能不显示"));
  EXPECT_TRUE(logs.contains("INFO ronavi.core.notify: notify: WinRT 主通道失败,降级 powershell: boom"));
  EXPECT_TRUE(logs.contains("WARNING ronavi.core.notify: notify: 发送失败(rc=1): 错误"));
  EXPECT_FALSE(logs.contains("只记在日志里")) << "a balloon was there to try";
}

TEST(Win32Balloon, FieldsAreCutByCodePointsWithinTheBuffer) {
  EXPECT_EQ(w32::cut_field(std::string(300, 'a'), 255, 255).size(), 255u);
  EXPECT_EQ(w32::cut_field("若纳", 63, 63), L"若纳");
  std::string astral;
  // Each of these characters takes four bytes in UTF-8 and two units in UTF-16. The 200 of them
  // stay below 255 characters but need 400 units, so here the unit limit decides.
  for (int i = 0; i < 200; ++i) astral += "\xF0\x9F\x98\x80";
  std::wstring cut = w32::cut_field(astral, 255, 255);
  EXPECT_EQ(cut.size(), 254u);  // 127 pairs; never half of one
}

TEST_F(Win32Notify, WindowPresenceFindsTheGuiByTitle) {
  EXPECT_FALSE(notify::gui_window_present(ports));
  HWND w = CreateWindowExW(0, L"STATIC", L"若纳 / Ronavi", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                           nullptr, nullptr);
  if (!w) GTEST_SKIP() << "no window station";
  ShowWindow(w, SW_SHOWNORMAL);
  bool shown = notify::gui_window_present(ports);
  ShowWindow(w, SW_MINIMIZE);
  bool minimized = notify::gui_window_present(ports);
  DestroyWindow(w);
  EXPECT_TRUE(shown);
  EXPECT_FALSE(minimized);
  EXPECT_FALSE(notify::gui_window_present(ports));
}
