// WiFi control over the Wlan double, with the clock and sleeper injected.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "core/wifictl.h"
#include "support/test_ports.h"
#include "support/fake_clock.h"
#include "support/fake_ports.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace ronavi;
using namespace ronavi::wifictl;
using ronavi::test::FakeClock;
using ronavi::test::FakeSleeper;
using ronavi::test::FakeWlan;
using ronavi::test::wlan_ran;

namespace {

class WifictlTest : public ::testing::Test {
 protected:
  test::TempDataDir tmp;
  test::TestPorts test_ports;
  FakeClock& clock = test_ports.clock;
  FakeSleeper& sleeper = test_ports.sleeper;
  FakeWlan& wlan = test_ports.wlan;
  test::LogCapture logs;
  platform::Ports ports() const { return test_ports; }
  Options options() const { return {tmp.str()}; }
  std::vector<std::string> temp_files() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(tmp.path())) out.push_back(files::u8string(e.path().filename()));
    return out;
  }
};

std::vector<std::string> names(const std::vector<ScanRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.ssid + "/" + r.signal);
  return out;
}

}  // namespace

TEST(Wifictl, SignalTiers) {
  struct {
    int p;
    const char* tier;
  } cases[] = {{100, "strong"}, {66, "strong"}, {65, "medium"}, {33, "medium"}, {32, "weak"}, {0, "weak"}};
  for (auto c : cases) EXPECT_EQ(signal_tier(c.p), c.tier) << c.p;
}

TEST_F(WifictlTest, ScanRanksByTierThenName) {
  wlan.scan_result.seen = {{"Beta", 10}, {"Campus", 40}, {"Campus", 85}, {"Alpha", 5},
                           {"", 99},     {"Mid", 50},    {" Zed ", 70}};
  auto rows = scan_networks(ports());
  EXPECT_EQ(names(rows),
            (std::vector<std::string>{"Campus/strong", "Zed/strong", "Mid/medium", "Alpha/weak", "Beta/weak"}));
  EXPECT_EQ(json::dump_compact(to_json(rows).at(0)), R"({"ssid": "Campus", "signal": "strong"})");
}

TEST_F(WifictlTest, ScanErrors) {
  struct Case {
    platform::WlanScan scan;
    std::string message;
  };
  platform::WlanScan not_run;
  not_run.run.error = "netsh cannot be started";
  std::string long_err(200, 'x');
  std::vector<Case> cases = {
      {not_run, "扫描命令失败: netsh cannot be started"},
      {{wlan_ran(1, "", "  无线服务没有运行。 \r\n"), {}}, "无线服务没有运行。"},
      {{wlan_ran(1, "only stdout", ""), {}}, "only stdout"},
      {{wlan_ran(1, "", ""), {}}, "netsh 失败"},
      {{wlan_ran(1, "", long_err), {}}, std::string(120, 'x')},
      {{wlan_ran(0), {{"", 80}}}, "没有扫到可见网络"},
      {{wlan_ran(0), {}}, "没有扫到可见网络"},
  };
  for (const auto& c : cases) {
    wlan.scan_result = c.scan;
    try {
      scan_networks(ports());
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const WifiScanError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(Wifictl, OpenProfileDocument) {
  EXPECT_EQ(build_open_profile_xml("Campus"),
            "<?xml version=\"1.0\"?>\n"
            "<WLANProfile xmlns=\"http://www.microsoft.com/networking/WLAN/profile/v1\">\n"
            "    <name>Campus</name>\n"
            "    <SSIDConfig><SSID><name>Campus</name></SSID></SSIDConfig>\n"
            "    <connectionType>ESS</connectionType>\n"
            "    <connectionMode>manual</connectionMode>\n"
            "    <MSM><security><authEncryption>\n"
            "        <authentication>open</authentication>\n"
            "        <encryption>none</encryption>\n"
            "        <useOneX>false</useOneX>\n"
            "    </authEncryption></security></MSM>\n"
            "</WLANProfile>\n");
  std::string x = build_open_profile_xml("a&b<c>\"d'</name>");
  EXPECT_NE(x.find("<name>a&amp;b&lt;c&gt;\"d'&lt;/name&gt;</name>"), std::string::npos);
  EXPECT_EQ(x.find("</name></name>"), std::string::npos);
}

TEST_F(WifictlTest, CurrentSsidLogsFailure) {
  wlan.ssid = " Campus ";
  EXPECT_EQ(current_ssid(ports()), "Campus");
  wlan.ssid = "";
  EXPECT_FALSE(current_ssid(ports()).has_value());
  wlan.interfaces_fail = true;
  EXPECT_FALSE(current_ssid(ports()).has_value());
  EXPECT_TRUE(logs.contains("WARNING ronavi.core.wifictl: wifictl: 探测接口失败: netsh not found"));
}

TEST_F(WifictlTest, ConnectAlreadyCurrentRunsNothing) {
  wlan.ssid = "Campus";
  EXPECT_TRUE(connect(ports(), "Campus", CONNECT_TIMEOUT, {}, options()));
  EXPECT_TRUE(wlan.connects.empty());
  EXPECT_TRUE(wlan.added.empty());
  EXPECT_TRUE(sleeper.sleeps.empty());
}

TEST_F(WifictlTest, ConnectEmptySsidRaises) {
  try {
    connect(ports(), "", CONNECT_TIMEOUT, {}, options());
    FAIL();
  } catch (const WifiConnectError& e) {
    EXPECT_STREQ(e.what(), "没有指定要连的网络");
  }
  EXPECT_EQ(wlan.ssid_calls, 0);
}

TEST_F(WifictlTest, ConnectWithSavedProfile) {
  wlan.ssid = "Other";
  wlan.profiles = {"Campus"};
  wlan.ssid_script = {"Other", "Other", "Other", "Campus"};  // the first answers the up-front check
  int progress = 0;
  EXPECT_TRUE(connect(
      ports(), "Campus", CONNECT_TIMEOUT, [&] { ++progress; }, options()));
  ASSERT_EQ(wlan.connects.size(), 1u);
  EXPECT_EQ(wlan.connects[0], (std::pair<std::string, std::string>{"Campus", "Campus"}));
  EXPECT_TRUE(wlan.added.empty());
  EXPECT_EQ(sleeper.sleeps, (std::vector<double>{3, 3, 3}));
  EXPECT_EQ(progress, 3);
  EXPECT_TRUE(logs.contains("wifictl: 已连上 'Campus'(第 1 次尝试)"));
}

TEST_F(WifictlTest, ConnectAddsOpenProfileAndReissuesUntilTimeout) {
  // A network that needs a password: the open profile goes in, the SSID
  // never becomes current, and the time runs out.
  wlan.connect_result = wlan_ran(1, "", "There is no such wireless interface on the system. And then some more text");
  int progress = 0;
  EXPECT_FALSE(connect(
      ports(), "Locked", CONNECT_TIMEOUT, [&] { ++progress; }, options()));
  ASSERT_EQ(wlan.added.size(), 1u);
  EXPECT_EQ(wlan.added[0].first, "Locked");
  // Written with CR LF line ends, no byte-order mark.
  EXPECT_EQ(wlan.added[0].second.rfind("<?xml version=\"1.0\"?>\r\n<WLANProfile", 0), 0u);
  EXPECT_TRUE(logs.contains("wifictl: 已为开放网络 'Locked' 创建临时 profile"));
  // 90 s: a command every 15 s, polls every 3 s.
  EXPECT_EQ(wlan.connects.size(), 6u);
  EXPECT_EQ(sleeper.sleeps.size(), 30u);
  EXPECT_DOUBLE_EQ(sleeper.total(), 90);
  EXPECT_EQ(progress, 36);
  EXPECT_EQ(
      logs.count("wifictl: connect 返回非零: There is no such wireless interface on the system. And then some more t"),
      6u);
  EXPECT_TRUE(temp_files().empty());  // the profile file is gone
}

TEST_F(WifictlTest, ConnectCommandFailureIsRetried) {
  platform::WlanRun fail;
  fail.error = "netsh timed out after 15 s";
  wlan.connect_result = fail;
  wlan.profiles = {"Campus"};
  wlan.on_connect = [](FakeWlan& w) {
    if (w.connects.size() == 2) w.ssid = "Campus";
  };
  EXPECT_TRUE(connect(ports(), "Campus", CONNECT_TIMEOUT, {}, options()));
  EXPECT_EQ(logs.count("wifictl: connect 异常: netsh timed out after 15 s"), 2u);
  EXPECT_TRUE(logs.contains("(第 2 次尝试)"));
}

TEST_F(WifictlTest, ConnectWithoutProfileWhenAddFails) {
  wlan.add_ok = false;
  try {
    connect(ports(), "Locked", CONNECT_TIMEOUT, {}, options());
    FAIL();
  } catch (const WifiConnectError& e) {
    EXPECT_STREQ(e.what(), "这个网络需要密码,请先在系统 WiFi 列表里连一次,若纳才能接管它");
  }
  EXPECT_TRUE(wlan.connects.empty());
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(WifictlTest, SavedProfilesFailureCountsAsNone) {
  wlan.profiles_fail = true;
  wlan.ssid_script = {std::nullopt, "Campus"};
  EXPECT_TRUE(connect(ports(), "Campus", 10, {}, options()));
  EXPECT_TRUE(logs.contains("wifictl: 列 profile 失败: netsh not found"));
  EXPECT_EQ(wlan.added.size(), 1u);
}

TEST_F(WifictlTest, SweepRemovesOnlyStaleProfileFiles) {
  auto make = [&](const std::string& name, double age_s) {
    fs::path p = tmp.path() / name;
    { std::ofstream(p) << "x"; }
    auto when = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(clock.now() - age_s)));
    fs::last_write_time(p, std::chrono::file_clock::from_sys(when));
  };
  make("ronavi-wlan-old.xml", 3700);
  make("ronavi-wlan-new.xml", 100);
  make("other-old.xml", 99999);
  sweep_stale_profiles(ports(), options());
  auto left = temp_files();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"other-old.xml", "ronavi-wlan-new.xml"}));
}

TEST_F(WifictlTest, UnwritableProfileFileIsAFailedAdd) {
  Options missing{(tmp.path() / "missing" / "dir").string()};
  EXPECT_FALSE(add_open_profile(ports(), "Campus", missing));
  EXPECT_TRUE(wlan.added.empty());
  EXPECT_TRUE(logs.contains("WARNING ronavi.core.wifictl: wifictl: 建开放 profile 失败: create "));
  EXPECT_THROW(connect(ports(), "Campus", CONNECT_TIMEOUT, {}, missing), WifiConnectError);
}
