// The netsh backend against a runner double (Wine's netsh is a silent
// stub) with GBK output, and WMI / adapters for real under Wine.
#include <gtest/gtest.h>

#include "core/sysinfo.h"
#include "platform/win32/sysinfo_win32.h"
#include "platform/win32/wlan_netsh.h"
#include "support/fake_ports.h"

using namespace ronavi;
using platform::ProcessResult;
using platform::win32::NetshWlan;
using test::answer;
using test::FakeProcessRunner;

// The labels are Chinese as well as the values, so the parser has to decode the bytes first and
// then know the localized names.
TEST(NetshWlan, ChineseInterfacesDecodedFromGbk) {
  FakeProcessRunner run;
  // 名称 : WLAN / 状态 : 已连接 / SSID : 校园网, as GBK bytes.
  run.script = {answer(0,
                       "    \xc3\xfb\xb3\xc6 : WLAN\r\n    \xd7\xb4\xcc\xac : \xd2\xd1\xc1\xac\xbd\xd3\r\n"
                       "    SSID : \xd0\xa3\xd4\xb0\xcd\xf8\r\n    BSSID : aa:bb\r\n")};
  NetshWlan wlan(run);
  auto r = wlan.interfaces();
  // The BSSID line also contains the letters SSID, and its value must not be taken for the network
  // name.
  EXPECT_EQ(r.ssid, "校园网");
  ASSERT_EQ(r.interfaces.size(), 1u);
  EXPECT_EQ(r.interfaces[0].state, "已连接");
  EXPECT_EQ(run.calls[0], (std::vector<std::string>{"netsh", "wlan", "show", "interfaces"}));
}

TEST(NetshWlan, CommandsAndFailures) {
  FakeProcessRunner run;
  NetshWlan wlan(run);
  run.script = {answer(0, "SSID 1 : Campus\r\n    Signal : 80%\r\nSSID 2 : Lab\r\n    \xd0\xc5\xba\xc5 : 40%\r\n")};
  auto scan = wlan.scan();
  ASSERT_EQ(scan.seen.size(), 2u);
  EXPECT_EQ(scan.seen[1].percent, 40);
  EXPECT_EQ(run.calls.back(), (std::vector<std::string>{"netsh", "wlan", "show", "networks", "mode=bssid"}));

  wlan.add_profile("My Net", "C:\\Users\\u\\AppData\\Local\\Temp\\ronavi-wlan-x.xml");
  EXPECT_EQ(run.calls.back(),
            (std::vector<std::string>{"netsh", "wlan", "add", "profile",
                                      "filename=C:\\Users\\u\\AppData\\Local\\Temp\\ronavi-wlan-x.xml", "user=all"}));
  wlan.connect("My \"Net\" & co", "My \"Net\" & co");
  EXPECT_EQ(run.calls.back(),
            (std::vector<std::string>{"netsh", "wlan", "connect", "ssid=My \"Net\" & co", "name=My \"Net\" & co"}));

  ProcessResult slow;
  slow.started = true;
  slow.timed_out = true;
  run.script = {slow};
  auto r = wlan.saved_profiles();
  EXPECT_FALSE(r.run.ran);
  EXPECT_EQ(r.run.error, "netsh timed out after 15 s");
  run.script = {ProcessResult{}};
  EXPECT_FALSE(wlan.current_ssid().has_value());
}

TEST(WinSystemInfo, WmiBootTimeIsReal) {
  auto boot = sysinfo::boot_at(platform::system_info());
  ASSERT_TRUE(boot.has_value());
  EXPECT_EQ(boot->size(), 19u);
}

TEST(WinSystemInfo, RouteQueriesAnswer) {
  auto& info = platform::system_info();
  // The route table answers (rows or none) without raising.
  EXPECT_NO_THROW(info.ipv4_routes());
  EXPECT_NO_THROW(info.has_default_route());
}

TEST(WinSystemInfo, AdaptersAreListed) {
  Json rows = sysinfo::net_interfaces(platform::system_info());
  for (const auto& r : rows) {
    EXPECT_EQ(r["is_wireless"], r["type_id"] == 71);
    EXPECT_TRUE(r["dns"].is_array());
    EXPECT_TRUE(r["ipv4"].is_null() || r["ipv4"].is_string());
  }
  std::cout << rows.dump() << "\n";
}

TEST(WinAdapters, IndexOnlyWithIPv4Enabled) {
  IP_ADAPTER_ADDRESSES a{};
  a.IfIndex = 7;
  // An adapter with IPv6 alone has no IPv4 index, even though IfIndex is filled in.
  a.Flags = IP_ADAPTER_IPV6_ENABLED;
  EXPECT_EQ(platform::win32::ipv4_index(a), std::nullopt);
  a.Flags |= IP_ADAPTER_IPV4_ENABLED;
  EXPECT_EQ(platform::win32::ipv4_index(a), 7);
  // Zero is not a valid interface index, so it gives nullopt although the IPv4 flag is still set.
  a.IfIndex = 0;
  EXPECT_EQ(platform::win32::ipv4_index(a), std::nullopt);
}
