// The file watcher's passes, driven one at a time (the thread only adds
// the 2-second wait between them).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/filewatcher.h"
#include "core/paths.h"
#include "core/runstate.h"
#include "base/files.h"
#include "support/bridge_world.h"

using namespace ronavi;
namespace fs = std::filesystem;

namespace {

class Watcher : public ::testing::Test {
 protected:
  test::BridgeWorld w;
  app::FileWatcher fw{*w.api};
  void SetUp() override { fw.prime(); }
  void hand_off(const Json& doc) { std::ofstream(w.dir / "pending_view.json") << json::dump_compact(doc, true); }
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const auto& e : w.events) out.push_back(e.type);
    return out;
  }
};

}  // namespace

// A run state as a run leaves it after deciding a notice.
ensure::RunState net_left(ensure::NetState net, long long maintenance_streak = 0) {
  ensure::RunState s;
  s.last_net_state = net;
  s.maintenance_streak = maintenance_streak;
  return s;
}

TEST(WatcherPriming, NothingThatExistedIsReplayed) {
  test::BridgeWorld w;
  w.configure();
  ensure::save_state(net_left(ensure::NetState::up));
  logstore::append("ok", "old line");
  app::FileWatcher fw(*w.api);
  fw.prime();
  fw.poll_once();
  EXPECT_TRUE(w.events.empty());
}

TEST_F(Watcher, AppendedDayLogLinesArriveInOrder) {
  for (const char* t : {"一", "二", "三"}) logstore::append("note", t);
  fw.poll_once();
  auto ev = w.payloads("log:appended");
  ASSERT_EQ(ev.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ev[i]["day_label"], "今天");
    EXPECT_EQ(ev[i]["entry"]["text"], (std::vector<std::string>{"一", "二", "三"})[i]);
  }
  // A pass without new lines must add nothing, so the total stays at three.
  fw.poll_once();
  EXPECT_EQ(w.payloads("log:appended").size(), 3u);

  // A new day: the count falls back, and later lines of that day follow.
  w.clock.advance(86400);
  // This pass runs after the date has changed but before the new day has a line, so the watcher
  // meets the empty day first.
  fw.poll_once();
  logstore::append("ok", "新的一天");
  fw.poll_once();
  EXPECT_EQ(w.payloads("log:appended").back()["entry"]["text"], "新的一天");
}

TEST_F(Watcher, RunStateEventsOnlyWhenTheNetworkStateChanges) {
  ensure::save_state(net_left(ensure::NetState::down));
  fw.poll_once();
  EXPECT_EQ(w.payloads("net:state"), (std::vector<Json>{Json{{"state", "unreachable"}, {"ssid", "CampusNet"}}}));
  // Rewritten with the same state (a later modification time): nothing.
  w.clock.advance(5);
  ensure::save_state(net_left(ensure::NetState::down, 2));
  fs::last_write_time(files::u8path(paths::state_path()), fs::file_time_type::clock::now() + std::chrono::seconds(3));
  fw.poll_once();
  EXPECT_EQ(w.payloads("net:state").size(), 1u);
  ensure::save_state(net_left(ensure::NetState::up));
  fs::last_write_time(files::u8path(paths::state_path()), fs::file_time_type::clock::now() + std::chrono::seconds(6));
  fw.poll_once();
  EXPECT_EQ(w.payloads("net:state").back(), (Json{{"state", "logged_in"}, {"ssid", "CampusNet"}}));
}

TEST_F(Watcher, ConfigurationChangeIsAScheduleEventWithoutTaskState) {
  w.configure(Json{{"trigger_time", "06:45"}, {"master", false}});
  fw.poll_once();
  EXPECT_EQ(w.payloads("schedule:changed"), (std::vector<Json>{Json{{"master", false}, {"trigger_time", "06:45"}}}));
}

// A hand-off is used once: the file goes away whether or not it leads to a launch. Ages of 0 and 5
// seconds are accepted and 121 is refused. An unknown view is dropped while its open_route still
// counts.
TEST_F(Watcher, PendingViewHandOff) {
  struct Case {
    Json doc;
    std::optional<Json> launch;
  } cases[] = {
      {{{"ts", w.clock.now() - 5}, {"view", "settings"}}, Json{{"view", "settings"}, {"apply", true}}},
      {{{"ts", w.clock.now()}, {"view", "nowhere"}, {"open_route", "v-status"}},
       Json{{"open_route", "v-status"}, {"apply", true}}},
      {{{"ts", w.clock.now() - 121}, {"view", "settings"}}, std::nullopt},  // stale
      {{{"view", "main"}}, std::nullopt},                                   // no time: the epoch
      {{{"ts", "now"}, {"view", "main"}}, std::nullopt},
      {Json::array({1}), std::nullopt},
  };
  for (const auto& c : cases) {
    // Events from the previous case would otherwise be counted in this one.
    w.clear_events();
    hand_off(c.doc);
    fw.poll_once();
    EXPECT_FALSE(fs::exists(w.dir / "pending_view.json")) << c.doc;
    auto ev = w.payloads("launch");
    if (c.launch) {
      EXPECT_EQ(ev, (std::vector<Json>{*c.launch})) << c.doc;
    } else {
      EXPECT_TRUE(ev.empty()) << c.doc;
    }
  }
  std::ofstream(w.dir / "pending_view.json") << "not json";
  fw.poll_once();
  EXPECT_FALSE(fs::exists(w.dir / "pending_view.json"));
}
