// System information over the SystemInfo double, and the pure readers
// behind the Linux backend.
#include <gtest/gtest.h>

#include "core/sysinfo.h"
#include "platform/sysinfo_parse.h"
#include "support/fake_ports.h"

using namespace ronavi;
using namespace ronavi::platform::sysparse;
using ronavi::platform::WmiRow;
using ronavi::test::FakeSystemInfo;

// The clock time is taken as written: the fraction is dropped and the zone suffix is not applied,
// so +480 and -300 shift nothing. Fourteen digits without a suffix are enough, but each part must
// be in range, which rules out month 13 and hour 24.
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
  for (const auto& c : cases) EXPECT_EQ(sysinfo::parse_cim_datetime(c.in), c.out) << c.in;
}

TEST(Sysinfo, BootAt) {
  FakeSystemInfo info;
  info.wmi[sysinfo::WQL_BOOT] = {Json{{"LastBootUpTime", "20250301073005.500000+480"}}};
  EXPECT_EQ(sysinfo::boot_at(&info), "2025-03-01 07:30:05");
  EXPECT_EQ(info.wmi_calls.back(), (std::pair<std::string, std::string>{sysinfo::WQL_BOOT, "root\\cimv2"}));
  // An empty, null or missing property gives no boot time, and so does an empty result below. Only
  // a failing query throws, so callers can tell an unknown time from an error.
  for (Json row : {Json{{"LastBootUpTime", ""}}, Json{{"LastBootUpTime", nullptr}}, Json::object()}) {
    info.wmi[sysinfo::WQL_BOOT] = {row};
    EXPECT_FALSE(sysinfo::boot_at(&info).has_value()) << row.dump();
  }
  info.wmi[sysinfo::WQL_BOOT] = {};
  EXPECT_FALSE(sysinfo::boot_at(&info).has_value());
  info.wmi_fail.insert(sysinfo::WQL_BOOT);
  EXPECT_THROW(sysinfo::boot_at(&info), sysinfo::SysInfoError);
}

TEST(Sysinfo, ValuesReadAsTextAndInteger) {
  // Big is numeric text too large for 32 bits, so it checks both the conversion from text and the
  // width of the result.
  Json row{{"Destination", "0.0.0.0"}, {"InterfaceIndex", 12}, {"Big", "18446744073709"}, {"Flag", true}, {"N", nullptr}};
  EXPECT_EQ(sysinfo::wmi_text(row, "InterfaceIndex"), "12");
  EXPECT_EQ(sysinfo::wmi_int(row, "InterfaceIndex"), 12);
  EXPECT_EQ(sysinfo::wmi_int(row, "Big"), 18446744073709LL);
  EXPECT_EQ(sysinfo::wmi_text(row, "Flag"), "true");
  // The whole text must be an integer; the leading 0 of the address is not taken as one.
  EXPECT_FALSE(sysinfo::wmi_int(row, "Destination").has_value());
  EXPECT_FALSE(sysinfo::wmi_text(row, "N").has_value());
  EXPECT_FALSE(sysinfo::wmi_text(row, "Missing").has_value());
}

TEST(Sysinfo, InterfaceRows) {
  FakeSystemInfo info;
  platform::NetInterface wifi;
  wifi.name = "WLAN";
  wifi.description = "Intel Wireless";
  // Type 71 is reported as wireless and type 131 below is not.
  wifi.type_id = 71;
  wifi.is_up = false;
  platform::NetInterface v6;
  v6.name = "Tunnel";
  v6.type_id = 131;
  v6.is_up = true;
  v6.dns = {"fe80::1%12", "fe80::1%12"};
  info.interfaces = {wifi, v6};
  Json rows = sysinfo::net_interfaces(&info);
  // An interface that is down is still listed, and the unset ipv4 and index appear as null instead
  // of being left out. Comparing text also fixes the key order.
  EXPECT_EQ(json::dump_compact(rows[0]),
            R"({"name": "WLAN", "description": "Intel Wireless", "type_id": 71, "is_wireless": true, "is_up": false, )"
            R"("ipv4": null, "dns": [], "index": null})");
  EXPECT_EQ(rows[1]["is_wireless"], false);
  EXPECT_EQ(rows[1]["dns"].size(), 2u);  // not deduplicated
  info.interfaces_fail = true;
  EXPECT_THROW(sysinfo::net_interfaces(&info), sysinfo::SysInfoError);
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

TEST(ProcParse, BtimeResolvCim) {
  EXPECT_EQ(proc_stat_btime("cpu  1 2 3\nbtime 1740785405\nprocesses 9\n"), 1740785405);
  EXPECT_FALSE(proc_stat_btime("cpu 1\n").has_value());
  // Comments and other keywords are skipped, and the zone suffix of the IPv6 address is kept.
  EXPECT_EQ(resolv_nameservers("# x\nnameserver 10.0.0.1\nsearch lan\nnameserver fe80::1%eth0\n"),
            (std::vector<std::string>{"10.0.0.1", "fe80::1%eth0"}));
  // The last argument is the zone offset in minutes; it is appended with its sign and does not
  // shift the time.
  EXPECT_EQ(cim_datetime(2025, 3, 1, 7, 30, 5, 480), "20250301073005.000000+480");
  EXPECT_EQ(cim_datetime(2025, 3, 1, 7, 30, 5, -300), "20250301073005.000000-300");
}

TEST(ProcParse, WqlTheProgramSends) {
  // Only the first row is a default route. Both carry a Metric1 value that neither expected result
  // contains, which shows that unselected columns are dropped.
  std::vector<WmiRow> all = {
      WmiRow{{"Destination", "0.0.0.0"}, {"Mask", "0.0.0.0"}, {"InterfaceIndex", 3}, {"Metric1", 100}},
      WmiRow{{"Destination", "10.0.0.0"}, {"Mask", "255.0.0.0"}, {"InterfaceIndex", 4}, {"Metric1", 0}},
  };
  auto q = parse_wql(sysinfo::WQL_DEFAULT_ROUTE);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->cls, "Win32_IP4RouteTable");
  auto rows = apply_wql(*q, all);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].dump(), R"({"Destination":"0.0.0.0"})");

  q = parse_wql(sysinfo::WQL_ROUTES);
  ASSERT_TRUE(q);
  rows = apply_wql(*q, all);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].dump(), R"({"Destination":"10.0.0.0","Mask":"255.0.0.0","InterfaceIndex":4})");

  // Keywords, class and property names match in any case, the star stands for all columns, and an
  // unquoted number compares with the integer 4.
  q = parse_wql("select * from win32_ip4routetable where interfaceindex = 4");
  ASSERT_TRUE(q);
  EXPECT_EQ(apply_wql(*q, all).size(), 1u);

  // The last query starts with a valid condition: text left over after it must fail the parse,
  // since ignoring it would run a different filter from the one written.
  for (const char* bad : {"", "DELETE FROM x", "SELECT FROM x", "SELECT a FROM", "SELECT a FROM x WHERE b",
                          "SELECT a FROM x WHERE b='1' OR 1=1"})
    EXPECT_FALSE(parse_wql(bad).has_value()) << bad;
}
