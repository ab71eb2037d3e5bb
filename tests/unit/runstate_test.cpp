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
  EXPECT_EQ(s, Json(ensure::RunState{}));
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
  EXPECT_EQ(Json(ensure::load_state()), Json(ensure::RunState{}));
  EXPECT_EQ(logs.count("ensure: 读状态失败("), 1u);
  ensure::RunState s;
  s.last_settle_date = "2026-12-20";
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
  ensure::save_state(ensure::RunState{});
  EXPECT_TRUE(logs.contains("ensure: 状态持久化失败(ensure_state.json): "));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "ensure_state.json"));
}

TEST(Heartbeat, AgeAndLostRule) {
  test::TempDataDir dir;
  test::FakeClock clock(1800000000.0);
  EXPECT_FALSE(ensure::heartbeat_age_s(clock));
  EXPECT_FALSE(ensure::runs_lost(clock));  // nothing stored at all
  ensure::write_heartbeat(clock);
  clock.advance(93600);
  EXPECT_DOUBLE_EQ(*ensure::heartbeat_age_s(clock), 93600);
  EXPECT_FALSE(ensure::runs_lost(clock));
  clock.advance(1);
  EXPECT_TRUE(ensure::runs_lost(clock));
  clock.set(1700000000.0);  // heartbeat in the future
  EXPECT_DOUBLE_EQ(*ensure::heartbeat_age_s(clock), 0);
  for (const char* bad : {"{\"ts\": 0}", "{\"ts\": \"x\"}", "[]", "nope"}) {
    write_file(dir / "heartbeat.json", bad);
    EXPECT_FALSE(ensure::heartbeat_age_s(clock)) << bad;
  }
}

TEST(Heartbeat, NoHeartbeatFallsBackToConfigAge) {
  test::TempDataDir dir;
  write_file(dir / "config_v2.json", "{}");
  test::FakeClock clock(platform::system_clock().now() + 27 * 3600);
  EXPECT_TRUE(ensure::runs_lost(clock));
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

TEST(RunState, TypedFieldsWriteTheFileForm) {
  ensure::RunState s;
  s.last_net_state = ensure::NetState::failed;
  s.maintenance_streak = 2;
  s.unreachable_streak = 1;
  s.last_unreachable_date = "2026-12-19";
  s.vacation_auto = true;
  s.silent = true;
  s.last_settle_date = "2026-12-18";
  s.last_result = ensure::LastResult{"2026-12-20", "07:05", 3, ensure::ResultOutcome::throttled};
  s.cred_verified = true;
  s.task_lost_notify_date = "2026-12-20";
  s.notify_sent.set("fail_net", {"2026-12-20", 1766185500.25});
  s.task_fail_streak->set("Ronavi-Wake", 2);
  s.creds_missing_date = "2026-12-17";
  s.creds_missing_streak = 4;
  Json j = s;
  EXPECT_EQ(json::dump_pretty(j), R"({
  "last_net_state": "failed",
  "maintenance_streak": 2,
  "unreachable_streak": 1,
  "last_unreachable_date": "2026-12-19",
  "vacation_auto": true,
  "silent": true,
  "last_settle_date": "2026-12-18",
  "last_result": {
    "date": "2026-12-20",
    "time": "07:05",
    "tries": 3,
    "outcome": "throttled"
  },
  "cred_verified": true,
  "task_lost_notify_date": "2026-12-20",
  "notify_sent": {
    "fail_net": {
      "date": "2026-12-20",
      "ts": 1766185500.25
    }
  },
  "task_fail_streak": {
    "Ronavi-Wake": 2
  },
  "creds_missing_date": "2026-12-17",
  "creds_missing_streak": 4
})");
  ensure::RunState back = j.get<ensure::RunState>();
  back.as_found = Json::object();
  EXPECT_EQ(Json(back), j);
  s.task_fail_streak.reset();  // the user's rebuild: the key is left out
  EXPECT_FALSE(Json(s).contains("task_fail_streak"));
}

// A field changed by the program replaces the odd value; its neighbours, and
// the untouched entries of a changed map, stay as found.
TEST(RunState, ChangedFieldsReplaceOddValuesOnly) {
  ensure::RunState s = json::parse(R"({"maintenance_streak": "x", "silent": 1, "last_net_state": "sideways",)"
                                   R"( "notify_sent": {"success": 5, "fail_net": {"date": "2026-12-19", "ts": 1}},)"
                                   R"( "task_fail_streak": {"Ronavi-Wake": 3.5, "Ronavi": "x"}})")
                           ->get<ensure::RunState>();
  EXPECT_EQ(s.maintenance_streak, 0);
  EXPECT_FALSE(s.silent);
  EXPECT_FALSE(s.last_net_state);
  EXPECT_EQ(*s.task_fail_streak->find("Ronavi-Wake"), 3);
  s.maintenance_streak = 4;
  s.last_net_state = ensure::NetState::up;
  s.notify_sent.set("fail_net", {"2026-12-20", 2.5});
  s.task_fail_streak->erase("Ronavi");
  Json j = s;
  EXPECT_EQ(j["maintenance_streak"], 4);
  EXPECT_EQ(j["silent"], 1);
  EXPECT_EQ(j["last_net_state"], "up");
  EXPECT_EQ(json::dump_compact(j["notify_sent"]), R"({"success": 5, "fail_net": {"date": "2026-12-20", "ts": 2.5}})");
  EXPECT_EQ(json::dump_compact(j["task_fail_streak"]), R"({"Ronavi-Wake": 3.5})");
}
