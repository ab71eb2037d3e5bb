// System information over the SystemInfo double, the pure readers behind
// the Linux backend and the readers of the Windows backend's WMI rows.
#include <gtest/gtest.h>

#include "core/sysinfo.h"
#include "platform/sysinfo_parse.h"
#include "platform/win32/wmi_values.h"
#include "support/fake_ports.h"

using namespace ronavi;
using namespace ronavi::platform::sysparse;
using ronavi::platform::win32::WmiRow;
namespace win32 = ronavi::platform::win32;
using ronavi::test::FakeSystemInfo;

TEST(Sysinfo, CimDateTimes) {
  struct {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"20250301073005.500000+480", "2025-03-01 07:30:05"},
      {"20240229235959.000000-300", "2024-02-29 23:59:59"},
      {"20250301073005", "2025-03-01 07:30:05"},
      {"20230229000000.000000+000", std::nullopt},  // no 29 February in 2023
      {"2025", std::nullopt},
      {"", std::nullopt},
      {"20251301000000.000000+000", std::nullopt},
      {"20250301246000.000000+000", std::nullopt},
      {"2025-03-01 07:30", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = win32::parse_cim_datetime(c.in);
    std::optional<std::string> text;
    if (t) {
      FakeSystemInfo info;
      info.boot = t;
      text = sysinfo::boot_at(info);
    }
    EXPECT_EQ(text, c.out) << c.in;
  }
}

TEST(Sysinfo, BootAt) {
  FakeSystemInfo info;
  EXPECT_FALSE(sysinfo::boot_at(info).has_value());
  info.boot = timeutil::LocalTime{};
  info.boot->year = 2025, info.boot->month = 3, info.boot->day = 1, info.boot->hour = 7, info.boot->second = 5;
  EXPECT_EQ(sysinfo::boot_at(info), "2025-03-01 07:00:05");
  info.fail.insert("boot");
  EXPECT_THROW(sysinfo::boot_at(info), sysinfo::SysInfoError);
}

TEST(WmiValues, ReadAsTextAndInteger) {
  WmiRow row{
      {"Destination", "0.0.0.0"}, {"InterfaceIndex", 12}, {"Big", "18446744073709"}, {"Flag", true}, {"N", nullptr}};
  EXPECT_EQ(win32::wmi_text(row, "InterfaceIndex"), "12");
  EXPECT_EQ(win32::wmi_int(row, "InterfaceIndex"), 12);
  EXPECT_EQ(win32::wmi_int(row, "Big"), 18446744073709LL);
  EXPECT_EQ(win32::wmi_text(row, "Flag"), "true");
  EXPECT_FALSE(win32::wmi_int(row, "Destination").has_value());
  EXPECT_FALSE(win32::wmi_text(row, "N").has_value());
  EXPECT_FALSE(win32::wmi_text(row, "Missing").has_value());
}

TEST(WmiValues, TypedAnswersFromRows) {
  auto routes = win32::routes_of({WmiRow{{"Destination", "10.0.0.0"}, {"Mask", "255.0.0.0"}, {"InterfaceIndex", 3}},
                                  WmiRow{{"Destination", "10.1.0.0"}, {"Mask", nullptr}, {"InterfaceIndex", 4}},
                                  WmiRow{{"Destination", "0.0.0.0"}, {"Mask", "0.0.0.0"}, {"InterfaceIndex", "7"}}});
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[1].destination, "0.0.0.0");
  EXPECT_EQ(routes[1].interface_index, 7);
  EXPECT_EQ(win32::display_names_of({WmiRow{{"displayName", "Shield"}}, WmiRow::object()}),
            (std::vector<std::string>{"Shield", ""}));
  for (WmiRow row : {WmiRow{{"LastBootUpTime", ""}}, WmiRow{{"LastBootUpTime", nullptr}}, WmiRow::object()})
    EXPECT_FALSE(win32::boot_time_of({row}).has_value()) << row.dump();
  EXPECT_FALSE(win32::boot_time_of({}).has_value());
  EXPECT_EQ(win32::boot_time_of({WmiRow{{"LastBootUpTime", "20250301073005.500000+480"}}})->minute, 30);
}

TEST(Sysinfo, InterfaceRows) {
  FakeSystemInfo info;
  platform::NetInterface wifi;
  wifi.name = "WLAN";
  wifi.description = "Intel Wireless";
  wifi.type_id = 71;
  wifi.is_up = false;
  platform::NetInterface v6;
  v6.name = "Tunnel";
  v6.type_id = 131;
  v6.is_up = true;
  v6.dns = {"fe80::1%12", "fe80::1%12"};
  info.interfaces = {wifi, v6};
  Json rows = sysinfo::net_interfaces(info);
  EXPECT_EQ(json::dump_compact(rows[0]),
            R"({"name": "WLAN", "description": "Intel Wireless", "type_id": 71, "is_wireless": true, "is_up": false, )"
            R"("ipv4": null, "dns": [], "index": null})");
  EXPECT_EQ(rows[1]["is_wireless"], false);
  EXPECT_EQ(rows[1]["dns"].size(), 2u);  // not deduplicated
  info.interfaces_fail = true;
  EXPECT_THROW(sysinfo::net_interfaces(info), sysinfo::SysInfoError);
}

TEST(ProcParse, NetRoute) {
  const char* text =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
      "wlan0\t00000000\t0101A8C0\t0002\t0\t0\t600\t00000000\t0\t0\t0\n"
      "garbage line\n";
  auto rows = proc_net_route(text);
  // The header and the malformed last line give no row and do not stop the parse.
  ASSERT_EQ(rows.size(), 3u);
  // The hex digits hold the bytes in reverse: 0102A8C0 is read from the end as C0, A8, 02, 01,
  // which is 192.168.2.1.
  EXPECT_EQ(rows[0].gateway, "192.168.2.1");
  EXPECT_TRUE(rows[0].is_default());
  EXPECT_EQ(rows[1].destination, "192.168.2.0");
  EXPECT_EQ(rows[1].mask, "255.255.255.0");
  EXPECT_FALSE(rows[1].is_default());
  // The destination and mask are zero as in the first row, but flags 0002 lack the lowest bit,
  // which marks a route as up.
  EXPECT_FALSE(rows[2].is_default());  // not up
  EXPECT_FALSE(hex_ipv4("0102A8").has_value());
  EXPECT_FALSE(hex_ipv4("0102A8CZ").has_value());
}

TEST(ProcParse, BtimeAndResolv) {
  EXPECT_EQ(proc_stat_btime("cpu  1 2 3\nbtime 1740785405\nprocesses 9\n"), 1740785405);
  EXPECT_FALSE(proc_stat_btime("cpu 1\n").has_value());
  EXPECT_EQ(resolv_nameservers("# x\nnameserver 10.0.0.1\nsearch lan\nnameserver fe80::1%eth0\n"),
            (std::vector<std::string>{"10.0.0.1", "fe80::1%eth0"}));
}
