// The nmcli and /proc backends: against a runner double for nmcli's
// answers, and against the real system and a fixture tree for /proc.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "core/sysinfo.h"
#include "base/files.h"
#include "core/wifictl.h"
#include "platform/env.h"
#include "platform/linux/sysinfo_linux.h"
#include "platform/linux/wlan_nmcli.h"
#include "platform/sysinfo_parse.h"
#include "platform/ports.h"
#include "support/test_ports.h"
#include "support/fake_clock.h"
#include "support/fake_ports.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace ronavi;
using platform::ProcessResult;
using platform::linux_impl::LinuxSystemInfo;
using platform::linux_impl::NmcliWlan;
using test::answer;
using test::FakeProcessRunner;

namespace {

// Creates missing parents first, so a fixture path may be several levels deep. The temporary
// stream closes at the end of its statement, which puts the text on disk before the caller goes
// on.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

}  // namespace

TEST(NmcliWlan, ConnectedSsid) {
  FakeProcessRunner run;
  run.script = {answer(0, "lo:loopback:unmanaged:\nwlp2s0:wifi:connected:Campus 1\n"),
                answer(0, "no:Other:wlp2s0\nyes:校园网\\:5G:wlp2s0\n")};
  NmcliWlan wlan(run);
  auto r = wlan.interfaces();
  EXPECT_EQ(r.ssid, "校园网:5G");
  ASSERT_EQ(r.interfaces.size(), 1u);
  EXPECT_EQ(r.interfaces[0].ssid, "校园网:5G");
  ASSERT_EQ(run.calls.size(), 2u);
  EXPECT_EQ(run.calls[0],
            (std::vector<std::string>{"nmcli", "-t", "-f", "DEVICE,TYPE,STATE,CONNECTION", "device", "status"}));
}

TEST(NmcliWlan, NoSsidWithoutToolOrService) {
  FakeProcessRunner run;
  run.script = {ProcessResult{}};  // not started
  NmcliWlan wlan(run);
  EXPECT_FALSE(wlan.current_ssid().has_value());
  // Here the program did start but ended with code 8, a different failure from the one above with
  // the same result.
  run.script = {answer(8, "", "Error: NetworkManager is not running.\n")};
  EXPECT_FALSE(wlan.current_ssid().has_value());
  // One run for each of the two calls. A further query would have got the double's successful,
  // empty fallback and still given no SSID, so the count is what shows it.
  EXPECT_EQ(run.calls.size(), 2u);  // no second query after a failure
}

TEST(NmcliWlan, ScanProfilesAddConnect) {
  FakeProcessRunner run;
  NmcliWlan wlan(run);
  run.script = {answer(0, "Campus:80\n:95\nHome:30\n")};
  auto scan = wlan.scan();
  EXPECT_TRUE(scan.run.ok());
  EXPECT_EQ(scan.seen.size(), 3u);
  run.script = {answer(10, "", "Error: No Wi-Fi device found.\n")};
  platform::WlanScan failed = wlan.scan();
  EXPECT_EQ(failed.run.exit_code, 10);
  EXPECT_EQ(failed.run.tool, "nmcli");
  run.script = {answer(0, "Wired:802-3-ethernet\nCampus:802-11-wireless\n")};
  EXPECT_EQ(wlan.saved_profiles().names, (std::set<std::string>{"Campus"}));
  wlan.add_profile("a b;$(x)", "/tmp/ignored.xml");
  EXPECT_EQ(run.calls.back(),
            (std::vector<std::string>{"nmcli", "connection", "add", "type", "wifi", "con-name", "a b;$(x)", "ssid",
                                      "a b;$(x)", "connection.autoconnect", "no"}));
  wlan.connect("Campus", "Campus");
  EXPECT_EQ(run.calls.back(), (std::vector<std::string>{"nmcli", "--wait", "10", "connection", "up", "id", "Campus"}));
}

TEST(NmcliWlan, MissingToolForReal) {
  // No NetworkManager here: with nmcli off the search path the real backend
  // and wifictl both answer no SSID, and wifictl says why in the log.
  auto old_path = platform::env_get("PATH");
  platform::env_set("PATH", "/nonexistent");
  test::LogCapture logs;
  EXPECT_FALSE(platform::system_wlan().current_ssid().has_value());
  EXPECT_FALSE(wifictl::current_ssid(platform::system_ports()).has_value());
  EXPECT_TRUE(logs.contains("wifictl: 探测接口失败: nmcli cannot be started"));
  EXPECT_THROW(wifictl::scan_networks(platform::system_ports()), wifictl::WifiScanError);
  platform::env_set("PATH", old_path.value_or("/usr/bin:/bin"));
}

TEST(NmcliWlan, LocatedToolRunsByPathAndMissingToolStartsNothing) {
  FakeProcessRunner run;
  std::optional<std::string> where;
  // The lambda captures `where` by reference, so assigning it later changes what the same backend
  // finds without building a new one.
  NmcliWlan wlan(run, [&] { return where; });
  auto r = wlan.interfaces();
  EXPECT_FALSE(r.run.ran);
  EXPECT_EQ(r.run.error, "nmcli cannot be started");
  EXPECT_FALSE(wlan.current_ssid().has_value());
  EXPECT_TRUE(run.calls.empty()) << "nothing is spawned for a tool that is not there";
  where = "/opt/nm/bin/nmcli";
  // Finding the SSID takes two runs, device status and then the WiFi list, so two answers are
  // queued.
  run.script = {answer(0, "wlp2s0:wifi:connected:Campus\n"), answer(0, "yes:Campus:wlp2s0\n")};
  EXPECT_EQ(wlan.current_ssid(), "Campus");
  ASSERT_EQ(run.calls.size(), 2u);
  EXPECT_EQ(run.calls[0][0], "/opt/nm/bin/nmcli");
}

TEST(NmcliWlan, PathLocatorFollowsPath) {
  test::TempDataDir tmp;
  const fs::path a = tmp.path() / "a", b = tmp.path() / "b";
  // A file written this way has no execute permission, so a search of directory a alone finds
  // nothing.
  write(a / "tool", "#!/bin/sh\n");
  write(b / "tool", "#!/bin/sh\n");
  fs::permissions(b / "tool", fs::perms::owner_all);  // only b's copy may run
  // A directory normally carries execute bits as well, so a permission check alone would accept
  // this one; the locator must also want a file.
  fs::create_directories(b / "dir-not-file" / "tool");
  auto old_path = platform::env_get("PATH");
  auto locate = platform::linux_impl::path_locator("tool");
  platform::env_set("PATH", a.string());
  EXPECT_EQ(locate(), std::nullopt);
  // Three entries must be passed over before b: a's copy that cannot run, the empty entry between
  // the two colons, and the directory named tool.
  platform::env_set("PATH", a.string() + "::" + (b / "dir-not-file").string() + ":" + b.string());
  EXPECT_EQ(locate(), (b / "tool").string()) << "a changed PATH is searched again";
  // The file is gone but PATH is unchanged, so the remembered result comes back.
  fs::remove(b / "tool");
  EXPECT_EQ(locate(), (b / "tool").string()) << "the same PATH is not searched again at once";
  platform::env_set("PATH", old_path.value_or("/usr/bin:/bin"));
}

TEST(LinuxSystemInfo, RealRouteTableAndBoot) {
  auto text = files::read("/proc/net/route");
  ASSERT_TRUE(text.has_value());
  bool expect_default = false;
  for (const auto& r : platform::sysparse::proc_net_route(*text)) expect_default |= r.is_default();
  auto& info = platform::system_info();
  EXPECT_EQ(info.has_default_route(), expect_default);
  for (const auto& r : info.ipv4_routes()) {
    EXPECT_FALSE(r.mask.empty());
    EXPECT_GT(r.interface_index, 0);
  }
  auto boot = sysinfo::boot_at(platform::system_info());
  ASSERT_TRUE(boot.has_value());
  std::time_t now = std::time(nullptr);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
  EXPECT_LT(*boot, std::string(buf));
  // Linux has no security centre to ask: no antivirus products, not an error.
  EXPECT_TRUE(info.antivirus_products().empty());
}

TEST(LinuxSystemInfo, RealInterfacesIncludeLoopback) {
  Json rows = sysinfo::net_interfaces(platform::system_info());
  bool lo = false;
  for (const auto& r : rows) {
    if (r["name"] != "lo") continue;
    lo = true;
    EXPECT_EQ(r["type_id"], 24);
    EXPECT_EQ(r["is_up"], true);
    EXPECT_EQ(r["ipv4"], "127.0.0.1");
    EXPECT_TRUE(r["index"].is_number_integer());
  }
  EXPECT_TRUE(lo) << rows.dump();
}

TEST(LinuxSystemInfo, FixtureTree) {
  test::TempDataDir tmp;
  const fs::path root = tmp.path();
  write(root / "proc/net/route",
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "wlx0\t0002A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n");
  write(root / "proc/stat", "cpu 1 2 3\nbtime 1740785405\n");
  write(root / "sys/class/net/wlx0/ifindex", "3\n");
  write(root / "sys/class/net/wlx0/type", "1\n");
  write(root / "sys/class/net/wlx0/operstate", "down\n");
  write(root / "sys/class/net/wlx0/flags", "0x1002\n");
  fs::create_directories(root / "sys/class/net/wlx0/wireless");
  write(root / "sys/class/net/eth9/ifindex", "2\n");
  write(root / "sys/class/net/eth9/type", "1\n");
  write(root / "sys/class/net/eth9/operstate", "up\n");
  write(root / "etc/resolv.conf", "nameserver 10.1.1.1\n");
  LinuxSystemInfo info(root.string());
  EXPECT_FALSE(info.has_default_route());
  auto routes = info.ipv4_routes();
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].destination, "192.168.2.0");
  EXPECT_EQ(routes[0].mask, "255.255.255.0");
  EXPECT_EQ(routes[0].interface_index, 3);
  // btime in local time (the tests run in Asia/Shanghai).
  EXPECT_EQ(sysinfo::boot_at(info), "2025-03-01 07:30:05");
  auto nics = info.net_interfaces();
  ASSERT_EQ(nics.size(), 2u);
  EXPECT_EQ(nics[0].name, "eth9");  // by interface index
  EXPECT_EQ(nics[0].type_id, 6);
  EXPECT_TRUE(nics[0].is_up);
  EXPECT_EQ(nics[1].name, "wlx0");
  EXPECT_TRUE(nics[1].is_wireless);
  EXPECT_EQ(nics[1].type_id, 71);
  EXPECT_FALSE(nics[1].is_up);
  EXPECT_FALSE(nics[1].index.has_value());  // no IPv4 settings in the fixture
  EXPECT_TRUE(nics[1].dns.empty());

  fs::remove(root / "proc/net/route");
  EXPECT_THROW(info.has_default_route(), sysinfo::SysInfoError);  // the caller decides what unknown means
  EXPECT_THROW(info.ipv4_routes(), sysinfo::SysInfoError);
}

TEST(NmcliWlan, JoinsThroughTheRealRunnerWithAStandInTool) {
  // A stand-in nmcli on the search path: the real runner, the backend's
  // argument lists and wifictl's connect flow together.
  test::TempDataDir tmp;
  const fs::path bin = tmp.path() / "bin";
  write(bin / "nmcli",
        "#!/bin/sh\n"
        "echo \"$LC_ALL|$*\" >> \"$RONAVI_NMCLI_LOG\"\n"
        "case \"$*\" in\n"
        "  *'device status'*) echo 'wlp2s0:wifi:disconnected:' ;;\n"
        "  *'--rescan no'*) [ -f \"$RONAVI_NMCLI_LOG.up\" ] && echo 'yes:Campus\\:Lab:wlp2s0' ;;\n"
        "  *'wifi list'*) printf 'Campus\\\\:Lab:80\\nHome:20\\n:90\\n' ;;\n"
        "  *'connection show'*) echo 'Wired:802-3-ethernet' ;;\n"
        "  *'connection add'*) echo 'Connection added' ;;\n"
        "  *'connection up'*) touch \"$RONAVI_NMCLI_LOG.up\" ;;\n"
        "esac\n"
        "exit 0\n");
  fs::permissions(bin / "nmcli", fs::perms::owner_all);
  const std::string log = (tmp.path() / "nmcli.log").string();
  auto old_path = platform::env_get("PATH");
  platform::env_set("PATH", bin.string() + ":" + old_path.value_or("/usr/bin:/bin"));
  platform::env_set("RONAVI_NMCLI_LOG", log);

  test::TestPorts ports;
  ports.use(platform::system_wlan());
  auto rows = wifictl::scan_networks(ports);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ssid, "Campus:Lab");
  EXPECT_EQ(rows[0].signal, "strong");
  EXPECT_EQ(rows[1].signal, "weak");

  EXPECT_FALSE(wifictl::current_ssid(ports).has_value());
  EXPECT_TRUE(wifictl::connect(ports, "Campus:Lab", wifictl::CONNECT_TIMEOUT, {}, {tmp.str()}));
  EXPECT_EQ(wifictl::current_ssid(ports), "Campus:Lab");

  std::string calls = files::read(log).value_or("");
  EXPECT_NE(
      calls.find("C.UTF-8|connection add type wifi con-name Campus:Lab ssid Campus:Lab connection.autoconnect no"),
      std::string::npos)
      << calls;
  EXPECT_NE(calls.find("C.UTF-8|--wait 10 connection up id Campus:Lab"), std::string::npos) << calls;
  platform::env_set("PATH", old_path.value_or("/usr/bin:/bin"));
  platform::env_unset("RONAVI_NMCLI_LOG");
}
