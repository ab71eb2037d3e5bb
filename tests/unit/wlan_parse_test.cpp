// Readers of netsh (English and Chinese) and terse nmcli output.
#include <gtest/gtest.h>

#include "platform/wlan_parse.h"

using namespace ronavi::platform;
using namespace ronavi::platform::wlanparse;

namespace {

const char* kInterfacesEn =
    "\r\nThere is 1 interface on the system: \r\n\r\n"
    "    Name                   : Wi-Fi\r\n"
    "    Description            : Intel(R) Wi-Fi 6 AX201 160MHz\r\n"
    "    State                  : connected\r\n"
    "    SSID                   : CampusNet \r\n"
    "    AP BSSID               : 11:22:33:44:55:66\r\n"
    "    BSSID                  : 11:22:33:44:55:66\r\n"
    "    Signal                 : 99%\r\n"
    "    Profile                : CampusNet\r\n";

const char* kInterfacesZh =
    "系统上有 2 个接口:\n\n"
    "    名称                   : WLAN\n"
    "    状态                   : 已断开连接\n\n"
    "    名称                   : WLAN 2\n"
    "    状态                   : 已连接\n"
    "    SSID                   : 校园网:5G\n"
    "    BSSID                  : aa:bb:cc:dd:ee:ff\n";

const char* kNetworks =
    "Interface name : Wi-Fi\r\n"
    "There are 5 networks currently visible.\r\n\r\n"
    "SSID 1 : CampusNet\r\n"
    "    Network type            : Infrastructure\r\n"
    "    BSSID 1                 : aa:bb:cc:00:00:01\r\n"
    "         Signal             : 40%\r\n"
    "    BSSID 2                 : aa:bb:cc:00:00:02\r\n"
    "         Signal             : 85%\r\n"
    "SSID 2 : \r\n"
    "    BSSID 1                 : aa:bb:cc:00:00:03\r\n"
    "         Signal             : 99%\r\n"
    "SSID 3 : lab:5G\r\n"
    "    BSSID 1                 : aa:bb:cc:00:00:04\r\n"
    "         信号               : 72%\r\n"
    "SSID 4 : CampusNet\r\n"
    "         Signal             : 20%\r\n"
    "SSID 5 : Quiet\r\n"
    "         信号               ： 50%\r\n"
    "         Signal             : n/a\r\n";

}  // namespace

TEST(NetshParse, InterfacesEnglish) {
  auto r = netsh_interfaces(kInterfacesEn);
  EXPECT_EQ(r.ssid, "CampusNet");
  ASSERT_EQ(r.interfaces.size(), 1u);
  EXPECT_EQ(r.interfaces[0].name, "Wi-Fi");
  EXPECT_EQ(r.interfaces[0].state, "connected");
  EXPECT_EQ(r.interfaces[0].ssid, "CampusNet");
}

TEST(NetshParse, InterfacesChineseSecondAdapter) {
  auto r = netsh_interfaces(kInterfacesZh);
  EXPECT_EQ(r.ssid, "校园网:5G");
  ASSERT_EQ(r.interfaces.size(), 2u);
  EXPECT_EQ(r.interfaces[0].state, "已断开连接");
  EXPECT_FALSE(r.interfaces[0].ssid.has_value());
  EXPECT_EQ(r.interfaces[1].ssid, "校园网:5G");
}

TEST(NetshParse, InterfacesWithoutConnection) {
  EXPECT_FALSE(netsh_interfaces("    Name : Wi-Fi\n    State : disconnected\n").ssid.has_value());
  EXPECT_FALSE(netsh_interfaces("    SSID                   : \n").ssid.has_value());
  EXPECT_FALSE(netsh_interfaces("").ssid.has_value());
}

TEST(NetshParse, Profiles) {
  auto p = netsh_profiles(
      "Profiles on interface Wi-Fi:\r\n\r\nGroup policy profiles (read only)\r\n"
      "---------------------------------\r\n    <None>\r\n\r\nUser profiles\r\n-------------\r\n"
      "    All User Profile     : CampusNet\r\n    所有用户配置文件 : 家里 5G\r\n");
  EXPECT_EQ(p, (std::set<std::string>{"CampusNet", "家里 5G"}));
}

TEST(NetshParse, NetworksBestSignalPerSsid) {
  auto seen = netsh_networks(kNetworks);
  ASSERT_EQ(seen.size(), 3u);
  // CampusNet: two blocks, three access points: the best wins.
  EXPECT_EQ(seen[0].ssid, "CampusNet");
  EXPECT_EQ(seen[0].percent, 85);
  // The hidden block's 99% went nowhere; a colon inside the name stays.
  EXPECT_EQ(seen[1].ssid, "lab:5G");
  EXPECT_EQ(seen[1].percent, 72);
  // Full-width colon only: no signal line; one without digits changes nothing.
  EXPECT_EQ(seen[2].ssid, "Quiet");
  EXPECT_EQ(seen[2].percent, 0);
}

TEST(NetshParse, SignalLineWithMixedColons) {
  auto seen = netsh_networks("SSID 1 : A\n  Signal ：: 61%\nSSID 2 : B\n  Signal : 1234567890123%\n");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].percent, 61);
  EXPECT_GT(seen[1].percent, 100);  // absurd but no overflow
}

TEST(NmcliParse, FieldsWithEscapes) {
  EXPECT_EQ(nmcli_fields("yes:lab\\:5G:wlp2s0"), (std::vector<std::string>{"yes", "lab:5G", "wlp2s0"}));
  EXPECT_EQ(nmcli_fields("a\\\\:b"), (std::vector<std::string>{"a\\", "b"}));
  EXPECT_EQ(nmcli_fields(":"), (std::vector<std::string>{"", ""}));
}

TEST(NmcliParse, DevicesConnectionsNetworks) {
  auto dev =
      nmcli_wifi_devices("lo:loopback:unmanaged:\nwlp2s0:wifi:connected:CampusNet\neth0:ethernet:unavailable:\n");
  ASSERT_EQ(dev.size(), 1u);
  EXPECT_EQ(dev[0].name, "wlp2s0");
  EXPECT_EQ(dev[0].state, "connected");
  EXPECT_EQ(nmcli_active_ssid("no:Other:wlp2s0\nyes:lab\\:5G:wlp2s0\n"), "lab:5G");
  EXPECT_FALSE(nmcli_active_ssid("no:Other:wlp2s0\n").has_value());
  EXPECT_EQ(nmcli_wifi_connections("Wired 1:802-3-ethernet\nCampusNet:802-11-wireless\n"),
            (std::set<std::string>{"CampusNet"}));
  auto nets = nmcli_networks("CampusNet:80\n:95\nHome:30\n");
  ASSERT_EQ(nets.size(), 3u);
  EXPECT_EQ(nets[1].ssid, "");
  EXPECT_EQ(nets[1].percent, 95);
  EXPECT_EQ(nets[2].percent, 30);
}
