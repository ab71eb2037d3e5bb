#include "core/selfheal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/runstate.h"
#include "base/files.h"
#include "platform/env.h"
#include "support/test_ports.h"
#include "support/fake_clock.h"
#include "support/fake_taskstore.h"
#include "support/temp_dir.h"

namespace ronavi {
namespace {

namespace fs = std::filesystem;
using namespace scheduler;
using selfheal::ReconcileResult;

size_t count(const std::vector<std::string>& v, const std::string& x) {
  return static_cast<size_t>(std::count(v.begin(), v.end(), x));
}

class SelfHeal : public ::testing::Test {
 protected:
  void SetUp() override {
    exe = dir / "app" / "ronavi";
    fs::create_directories(exe.parent_path());
    std::ofstream(exe) << "x";
    ports.executable = files::u8string(exe);
  }

  static Json cfg(bool master, bool boot, bool wake, bool patrol, long long rev = 1) {
    return Json{{"master", master},   {"trigger_time", "07:00"},  {"heartbeat_minutes", 5}, {"boot_login", boot},
                {"wake_login", wake}, {"patrol_enabled", patrol}, {"patrol_minutes", 30},   {"tasks_rev", rev}};
  }
  // The stored streaks as a JSON object, for short comparisons.
  static Json streaks() {
    Json out = Json::object();
    for (const auto& [name, count] : ensure::load_state().task_fail_streak.value_or(ensure::Keyed<long long>{}))
      out[name] = count;
    return out;
  }
  static ensure::Keyed<long long> streak_map(std::initializer_list<std::pair<const char*, long long>> entries) {
    ensure::Keyed<long long> m;
    for (const auto& [name, count] : entries) m.set(name, count);
    return m;
  }
  static void save_streaks(std::initializer_list<std::pair<const char*, long long>> entries) {
    ensure::RunState s = ensure::load_state();
    s.task_fail_streak = streak_map(entries);
    ensure::save_state(s);
  }
  ReconcileResult run(const Json& c) { return selfheal::reconcile(ports, c); }
  void expect(ReconcileResult r, bool changed, bool misaligned) {
    EXPECT_EQ(r.changed, changed);
    EXPECT_EQ(r.misaligned, misaligned);
  }

  test::TempDataDir dir;
  test::LogCapture logs;
  test::TestPorts ports;
  test::FakeClock& clock = ports.clock;
  test::FakeTaskStore& store = ports.tasks;
  fs::path exe;
};

TEST_F(SelfHeal, DesiredMapFollowsTheSwitches) {
  using M = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(selfheal::desired_map(Json{{"master", true}}),
            (M{{"Ronavi", true}, {"Ronavi-Boot", true}, {"Ronavi-Wake", false}, {"Ronavi-Patrol", false}}));
  // An empty configuration gives the same map as master on by itself: boot defaults to on, wake
  // and patrol to off.
  EXPECT_EQ(selfheal::desired_map(Json::object()),
            (M{{"Ronavi", true}, {"Ronavi-Boot", true}, {"Ronavi-Wake", false}, {"Ronavi-Patrol", false}}));
  EXPECT_EQ(selfheal::desired_map(cfg(false, true, true, true)),
            (M{{"Ronavi", false}, {"Ronavi-Boot", false}, {"Ronavi-Wake", false}, {"Ronavi-Patrol", false}}));
  EXPECT_EQ(selfheal::desired_map(cfg(true, false, true, true)),
            (M{{"Ronavi", true}, {"Ronavi-Boot", false}, {"Ronavi-Wake", true}, {"Ronavi-Patrol", true}}));
}

TEST_F(SelfHeal, CreatesWhatIsWantedOnceAndThenLeavesItAlone) {
  expect(run(cfg(true, true, false, true)), true, false);
  EXPECT_EQ(store.created, (std::vector<std::string>{"Ronavi", "Ronavi-Boot", "Ronavi-Patrol", "Ronavi-Network"}));
  EXPECT_TRUE(logs.contains("INFO ronavi.core.selfheal: selfheal: 已(重)建任务 Ronavi-Boot"));
  EXPECT_EQ(streaks(), Json::object());
  EXPECT_TRUE(ensure::load_state().task_fail_streak);

  expect(run(cfg(true, true, false, true)), false, false);
  EXPECT_EQ(store.created.size(), 4u);
  EXPECT_TRUE(selfheal::absent_tasks(ports, cfg(true, true, false, true)).empty());

  // A new revision makes every wanted task stale.
  expect(run(cfg(true, true, false, true, 2)), true, false);
  EXPECT_EQ(store.created.size(), 8u);
  EXPECT_EQ(parse_rev(store.tasks["Ronavi-Patrol"].description), 2);
}

TEST_F(SelfHeal, MasterOffRemovesWhatExists) {
  run(cfg(true, true, true, false));
  save_streaks({{"Ronavi-Patrol", 2}});
  expect(run(cfg(false, true, true, true)), true, false);
  EXPECT_EQ(store.removed, (std::vector<std::string>{"Ronavi", "Ronavi-Boot", "Ronavi-Wake", "Ronavi-Network"}));
  EXPECT_TRUE(store.tasks.empty());
  EXPECT_EQ(streaks(), Json::object());
  EXPECT_TRUE(logs.contains("selfheal: 已删任务 Ronavi-Wake"));
  EXPECT_TRUE(selfheal::absent_tasks(ports, cfg(false, true, true, true)).empty());
}

TEST_F(SelfHeal, FailedRemovalIsMisalignedWithoutRaisingTheStreak) {
  run(cfg(true, true, false, false));
  store.remove_ok = false;
  // The boot task exists from the first pass and is now unwanted, but stays because the store
  // refuses the removal. The streak counts refused creations only, so this failure brings the task
  // no closer to being stopped.
  expect(run(cfg(true, false, false, false)), false, true);
  EXPECT_TRUE(logs.contains("ERROR ronavi.core.selfheal: selfheal: 删任务 Ronavi-Boot 失败"));
  EXPECT_EQ(streaks(), Json::object());
}

TEST_F(SelfHeal, RefusedTaskStopsAfterThreeAndResumesAfterClear) {
  store.accept = [](const platform::TaskSpec& t) { return t.name != "Ronavi-Wake"; };
  Json c = cfg(true, true, true, false);
  for (int i = 1; i <= 3; ++i) {
    expect(run(c), i == 1, true);
    EXPECT_EQ(streaks()["Ronavi-Wake"], i);
  }
  EXPECT_EQ(count(store.created, "Ronavi-Wake"), 6u);  // full and reduced form each time
  EXPECT_TRUE(logs.contains("ERROR ronavi.core.selfheal: selfheal: 建任务 Ronavi-Wake 失败(连败 3/3)"));

  expect(run(c), false, true);
  EXPECT_EQ(count(store.created, "Ronavi-Wake"), 6u);
  EXPECT_EQ(count(store.queried, "Ronavi-Wake"), 3u);  // the stopped task is not even looked at
  EXPECT_TRUE(
      logs.contains("WARNING ronavi.core.selfheal: selfheal: 任务 Ronavi-Wake 连败 3 次已停试(降级),等用户重建"));
  EXPECT_EQ(selfheal::degraded_tasks(), std::vector<std::string>{"Ronavi-Wake"});
  EXPECT_EQ(selfheal::absent_tasks(ports, c), std::vector<std::string>{"Ronavi-Wake"});

  selfheal::clear_fail_streaks();
  EXPECT_TRUE(selfheal::degraded_tasks().empty());
  store.accept = nullptr;
  expect(run(c), true, false);
  EXPECT_EQ(count(store.created, "Ronavi-Wake"), 7u);
  EXPECT_EQ(streaks(), Json::object());
}

TEST_F(SelfHeal, SwitchingOffAStoppedTaskClearsIt) {
  store.tasks["Ronavi-Patrol"] = platform::TaskSpec{};
  save_streaks({{"Ronavi-Patrol", 3}});
  expect(run(cfg(true, false, false, false)), true, false);
  EXPECT_EQ(store.removed, std::vector<std::string>{"Ronavi-Patrol"});
  EXPECT_EQ(streaks(), Json::object());
}

TEST_F(SelfHeal, MainTaskHasNoReducedForm) {
  store.accept = [](const platform::TaskSpec& t) { return t.name != "Ronavi"; };
  expect(run(cfg(true, false, false, false)), true, true);  // the network task went in
  EXPECT_EQ(store.created, (std::vector<std::string>{"Ronavi", "Ronavi-Network"}));
  EXPECT_EQ(streaks(), (Json{{"Ronavi", 1}}));
  EXPECT_TRUE(logs.contains("selfheal: 建任务 Ronavi 失败(连败 1/3)"));
}

TEST_F(SelfHeal, BootTaskFallsBackToItsReducedForm) {
  // Full form refused (it carries event triggers), reduced form accepted.
  store.accept = [](const platform::TaskSpec& t) { return t.name != "Ronavi-Boot" || !has_event_triggers(t); };
  save_streaks({{"Ronavi-Boot", 2}});
  Json c = cfg(true, true, false, false);
  expect(run(c), true, false);
  EXPECT_TRUE(store.tasks["Ronavi-Boot"].triggers.empty());
  EXPECT_EQ(streaks(), Json::object());
  EXPECT_TRUE(
      logs.contains("WARNING ronavi.core.selfheal: selfheal: 完整任务 Ronavi-Boot "
                    "被拒(多为安全软件拦触发器),已降级注册:即时补拍暂缺"));
  EXPECT_TRUE(selfheal::absent_tasks(ports, c).empty());
  // Reconciliation keeps trying the full form.
  expect(run(c), true, false);
  EXPECT_EQ(count(store.created, "Ronavi-Boot"), 4u);
}

TEST_F(SelfHeal, NetworkTaskHasNoReducedFormAndItsStateIsShownApart) {
  Json c = cfg(true, false, false, false);
  EXPECT_TRUE(selfheal::network_trigger_state(ports, c).wanted);
  EXPECT_FALSE(selfheal::network_trigger_state(ports, c).in_place);
  store.accept = [](const platform::TaskSpec& t) { return !has_event_triggers(t); };
  expect(run(c), true, true);  // the main task went in, the network task did not
  EXPECT_EQ(count(store.created, "Ronavi-Network"), 1u);
  EXPECT_EQ(streaks(), (Json{{"Ronavi-Network", 1}}));
  EXPECT_TRUE(selfheal::absent_tasks(ports, c).empty());  // the four are in place
  // Registered without its trigger (by hand, or an older build): not in place.
  store.tasks["Ronavi-Network"] = without_triggers(build_network_task(ports, c, 1, std::nullopt));
  EXPECT_FALSE(selfheal::network_trigger_state(ports, c).in_place);
  store.accept = nullptr;
  expect(run(c), true, false);
  EXPECT_TRUE(selfheal::network_trigger_state(ports, c).in_place);
  EXPECT_FALSE(selfheal::network_trigger_state(ports, cfg(false, false, false, false)).wanted);
}

TEST_F(SelfHeal, RemoveAllTasksIgnoresTheConfiguration) {
  run(cfg(true, true, true, true));
  EXPECT_EQ(store.tasks.size(), 5u);
  EXPECT_TRUE(selfheal::remove_all_tasks(ports));
  EXPECT_TRUE(store.tasks.empty());
  EXPECT_EQ(store.removed.size(), 5u);
  store.remove_ok = false;
  EXPECT_FALSE(selfheal::remove_all_tasks(ports));
}

TEST_F(SelfHeal, StreakWriteBackKeepsWhatAKeepOnlineRunSavedMeanwhile) {
  store.accept = [](const platform::TaskSpec& t) { return t.name != "Ronavi"; };
  store.during_create = [] {
    ensure::RunState s = ensure::load_state();
    s.last_settle_date = "2026-12-20";
    s.as_found["fail_streak"] = 2;                          // a key of another version
    s.task_fail_streak = streak_map({{"Ronavi-Wake", 1}});  // what that run read and wrote back
    ensure::save_state(s);
  };
  run(cfg(true, false, false, false));
  ensure::RunState after = ensure::load_state();
  EXPECT_EQ(after.last_settle_date, "2026-12-20");
  EXPECT_EQ(after.as_found["fail_streak"], 2);
  EXPECT_EQ(streaks(), (Json{{"Ronavi", 1}}));
}

TEST_F(SelfHeal, BuildErrorAbortsBeforeTheStreaksAreWritten) {
  save_streaks({{"Ronavi-Wake", 1}});
  Json c = cfg(true, false, false, false);
  c["trigger_time"] = "7:00";
  EXPECT_THROW(run(c), InvalidValue);
  EXPECT_EQ(streaks(), (Json{{"Ronavi-Wake", 1}}));
  EXPECT_TRUE(store.created.empty());
}

TEST_F(SelfHeal, DamagedStateLiftsEveryStop) {
  // Unparsable state reads as having no streaks, so no task counts as stopped and the next pass
  // tries them again.
  std::ofstream(dir / "ensure_state.json") << "{not json";
  EXPECT_TRUE(selfheal::degraded_tasks().empty());
  expect(run(cfg(true, false, false, false)), true, false);
  EXPECT_EQ(streaks(), Json::object());
}

TEST_F(SelfHeal, ClearOnlyTouchesAStateWithStreaks) {
  std::ofstream(dir / "ensure_state.json") << R"({"fail_streak": 1})";
  selfheal::clear_fail_streaks();
  EXPECT_EQ(*files::read(dir / "ensure_state.json"), R"({"fail_streak": 1})");
  save_streaks({{"Ronavi-Wake", 4}, {"Ronavi", 3}});
  EXPECT_EQ(selfheal::degraded_tasks(), (std::vector<std::string>{"Ronavi-Wake", "Ronavi"}));
  selfheal::clear_fail_streaks();
  auto text = files::read(dir / "ensure_state.json");
  EXPECT_EQ(text->find("task_fail_streak"), std::string::npos);
}

}  // namespace
}  // namespace ronavi
