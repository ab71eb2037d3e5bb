#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/runstate.h"
#include "base/files.h"
#include "base/timeutil.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

using namespace ronavi;

namespace {
void write_file(const std::filesystem::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
}  // namespace

TEST(RunState, MissingFileGivesDefaultsAndPartialFileOverlays) {
  test::TempDataDir dir;
  Json s = ensure::load_state();
  EXPECT_EQ(s, ensure::default_state());
  EXPECT_EQ(s.size(), 14u);
  write_file(dir / "ensure_state.json", R"({"silent": true, "extra": 1})");
  s = ensure::load_state();
  EXPECT_EQ(s["silent"], true);
  EXPECT_EQ(s.size(), 15u);
  EXPECT_EQ(std::prev(s.end()).key(), "extra");  // kept after the listed keys
}

TEST(RunState, CorruptFileWarnsAndSaveReplacesIt) {
  test::TempDataDir dir;
  test::LogCapture logs;
  write_file(dir / "ensure_state.json", "{oops");
  EXPECT_EQ(ensure::load_state(), ensure::default_state());
  EXPECT_EQ(logs.count("ensure: 读状态失败("), 1u);
  Json s = ensure::default_state();
  s["last_settle_date"] = "2026-12-20";
  ensure::save_state(s);
  auto text = files::read(dir / "ensure_state.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, json::dump_pretty(s));
  EXPECT_EQ(text->find("\"last_net_state\": null,\n  \"maintenance_streak\": 0"), 4u);
}

TEST(RunState, SaveFailureIsLoggedNotThrown) {
  test::TempDataDir dir;
  test::LogCapture logs;
  std::filesystem::create_directories(dir / "ensure_state.json" / "x");  // a folder in the way
  ensure::save_state(ensure::default_state());
  EXPECT_TRUE(logs.contains("ensure: 状态持久化失败(ensure_state.json): "));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "ensure_state.json"));
}

TEST(Heartbeat, AgeAndLostRule) {
  test::TempDataDir dir;
  test::FakeClock clock(1800000000.0);
  EXPECT_FALSE(ensure::heartbeat_age_s(&clock));
  EXPECT_FALSE(ensure::runs_lost(&clock));  // nothing stored at all
  ensure::write_heartbeat(&clock);
  clock.advance(93600);
  EXPECT_DOUBLE_EQ(*ensure::heartbeat_age_s(&clock), 93600);
  EXPECT_FALSE(ensure::runs_lost(&clock));
  clock.advance(1);
  EXPECT_TRUE(ensure::runs_lost(&clock));
  clock.set(1700000000.0);  // heartbeat in the future
  EXPECT_DOUBLE_EQ(*ensure::heartbeat_age_s(&clock), 0);
  for (const char* bad : {"{\"ts\": 0}", "{\"ts\": \"x\"}", "[]", "nope"}) {
    write_file(dir / "heartbeat.json", bad);
    EXPECT_FALSE(ensure::heartbeat_age_s(&clock)) << bad;
  }
}

TEST(Heartbeat, NoHeartbeatFallsBackToConfigAge) {
  test::TempDataDir dir;
  write_file(dir / "config_v2.json", "{}");
  test::FakeClock clock(platform::system_clock().now() + 27 * 3600);
  EXPECT_TRUE(ensure::runs_lost(&clock));
}

TEST(Anchor, BeforeSixFifty) {
  struct Case {
    int h, m;
    bool before;
  } cases[] = {{0, 0, true}, {6, 49, true}, {6, 50, false}, {23, 59, false}};
  for (auto c : cases)
    EXPECT_EQ(ensure::before_anchor(test::local_at(2026, 12, 20, c.h, c.m)), c.before) << c.h << ":" << c.m;
}

// A hand-edited file read and written back: extra keys after the listed ones
// in their own order, values of the wrong type and out of range as found,
// missing keys with their defaults.
TEST(RunState, OddFileIsWrittenBackAsFound) {
  test::TempDataDir dir;
  write_file(
      dir / "ensure_state.json",
      R"({"zz_extra": {"a": [1, 2]}, "silent": 1, "maintenance_streak": "x", "unreachable_streak": 4000000000,)"
      R"( "creds_missing_streak": 18446744073709551615, "last_net_state": "sideways", "vacation_auto": [],)"
      R"( "last_result": {"date": "2026-13-45", "time": "07:01"}, "last_settle_date": 20261220,)"
      R"( "notify_sent": {"success": 5, "fail_net": {"date": "2026-12-20", "ts": 1766000000}, "x": {"ts": 1.5e300}},)"
      R"( "task_fail_streak": {"Ronavi-Wake": 3.5, "Ronavi": "x"}, "cred_verified": "yes",)"
      R"( "creds_missing_date": "今天", "another": null})");
  ensure::save_state(ensure::load_state());
  EXPECT_EQ(*files::read(dir / "ensure_state.json"), R"({
  "last_net_state": "sideways",
  "maintenance_streak": "x",
  "unreachable_streak": 4000000000,
  "last_unreachable_date": null,
  "vacation_auto": [],
  "silent": 1,
  "last_settle_date": 20261220,
  "last_result": {
    "date": "2026-13-45",
    "time": "07:01"
  },
  "cred_verified": "yes",
  "task_lost_notify_date": null,
  "notify_sent": {
    "success": 5,
    "fail_net": {
      "date": "2026-12-20",
      "ts": 1766000000
    },
    "x": {
      "ts": 1.5e+300
    }
  },
  "task_fail_streak": {
    "Ronavi-Wake": 3.5,
    "Ronavi": "x"
  },
  "creds_missing_date": "今天",
  "creds_missing_streak": 18446744073709551615,
  "zz_extra": {
    "a": [
      1,
      2
    ]
  },
  "another": null
})");
}
