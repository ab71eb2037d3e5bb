#include "core/scheduler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/files.h"
#include "support/fake_taskstore.h"
#include "support/test_ports.h"
#include "support/temp_dir.h"

namespace ronavi {
namespace {

namespace fs = std::filesystem;
using namespace scheduler;

timeutil::LocalTime at(int y, int mo, int d, int h, int mi, int s) {
  timeutil::LocalTime t;
  t.year = y, t.month = mo, t.day = d, t.hour = h, t.minute = mi, t.second = s;
  return t;
}

Json cfg_with(const std::string& trigger_time, int heartbeat, int patrol = 30, long long rev = 3) {
  return Json{
      {"trigger_time", trigger_time}, {"heartbeat_minutes", heartbeat}, {"patrol_minutes", patrol}, {"tasks_rev", rev}};
}

// The documents themselves are pinned by the golden files; these are the
// descriptions they come from.
class SchedulerTasks : public ::testing::Test {
 protected:
  void SetUp() override { ports.executable = "C:/Apps/R&D/ronavi.exe"; }
  test::TestPorts ports;
  timeutil::LocalTime now = at(2025, 3, 1, 10, 15, 42);
};

TEST_F(SchedulerTasks, EveryTaskRunsThisProgramWithinTheLimit) {
  Json cfg = cfg_with("07:00", 5);
  const std::pair<const char*, const char*> rows[] = {{TASK_MAIN, "calendar"},
                                                      {TASK_BOOT, "boot"},
                                                      {TASK_WAKE, "wake"},
                                                      {TASK_PATROL, "patrol"},
                                                      {TASK_NETWORK, "network"}};
  for (const auto& [name, trigger] : rows) {
    SCOPED_TRACE(name);
    platform::TaskSpec t = build_task(ports, name, cfg, 41, now);
    EXPECT_EQ(t.name, name);
    EXPECT_EQ(t.description, "Ronavi v2 automation rev=41");
    EXPECT_EQ(parse_rev(t.description), 41);
    EXPECT_EQ(t.action.program, "C:/Apps/R&D/ronavi.exe");
    EXPECT_EQ(t.action.arguments, (std::vector<std::string>{"--ensure", "--trigger", trigger}));
    EXPECT_EQ(t.action.working_dir, "C:/Apps/R&D");
    EXPECT_EQ(t.time_limit_s, 900);
    ASSERT_EQ(t.triggers.size(), 1u);
  }
  EXPECT_THROW(build_task(ports, "Other", cfg, 1, now), std::invalid_argument);
}

TEST_F(SchedulerTasks, TriggersOfEachTask) {
  Json cfg = cfg_with("07:00", 5, 20);
  auto boot = build_boot_task(ports, cfg, 1, now);
  EXPECT_EQ(std::get<platform::BootTrigger>(boot.triggers[0]).delay_s, 30);
  EXPECT_EQ(std::get<platform::WakeTrigger>(build_wake_task(ports, cfg, 1, now).triggers[0]).delay_s, 30);
  auto patrol = std::get<platform::IntervalTrigger>(build_patrol_task(ports, cfg, 1, now).triggers[0]);
  EXPECT_EQ(patrol.every_min, 20);
  EXPECT_EQ(patrol.for_days, 3650);
  EXPECT_EQ(patrol.start.hour * 3600 + patrol.start.minute * 60 + patrol.start.second, 10 * 3600 + 15 * 60 + 42);
  EXPECT_TRUE(
      std::holds_alternative<platform::NetworkChangeTrigger>(build_network_task(ports, cfg, 1, now).triggers[0]));
  EXPECT_TRUE(has_event_triggers(boot));
  EXPECT_FALSE(has_event_triggers(build_main_task(ports, cfg, 1, now)));
  EXPECT_TRUE(without_triggers(boot).triggers.empty());
  EXPECT_EQ(without_triggers(boot).description, boot.description);
}

TEST_F(SchedulerTasks, DailyWindowExamples) {
  struct Row {
    const char* trigger;
    int heartbeat;
    const char* start;
    int duration;
  } rows[] = {
      {"07:00", 5, "06:30", 25}, {"07:00", 10, "06:30", 50}, {"07:00", 15, "06:30", 75},
      {"00:10", 5, "23:40", 25}, {"00:30", 15, "00:00", 75}, {"23:59", 10, "23:29", 50},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.trigger);
    auto [start, duration] = l1_window(r.trigger, r.heartbeat);
    EXPECT_EQ(start, r.start);
    EXPECT_EQ(duration, r.duration);
    auto d =
        std::get<platform::DailyTrigger>(build_main_task(ports, cfg_with(r.trigger, r.heartbeat), 1, now).triggers[0]);
    int want = std::stoi(std::string(r.start).substr(0, 2)) * 60 + std::stoi(std::string(r.start).substr(3));
    EXPECT_EQ(d.start_minute, want);
    EXPECT_EQ(d.repeat_every_min, r.heartbeat);
    EXPECT_EQ(d.repeat_for_min, r.duration);
    EXPECT_EQ(d.first_day.day, 1);
  }
}

TEST_F(SchedulerTasks, MalformedTriggerTimeIsRefused) {
  for (const char* bad : {"7:00", "24:00", "07:60", "", "07:00 ", "0700", "07-00", "a7:00"}) {
    SCOPED_TRACE(bad);
    try {
      l1_window(bad, 5);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()), std::string("invalid trigger_time: '") + bad + "'");
    }
  }
  Json no_time = cfg_with("07:00", 5);
  no_time.erase("trigger_time");
  EXPECT_THROW(build_main_task(ports, no_time, 1, now), InvalidValue);
}

TEST_F(SchedulerTasks, ActionNormalisesTheTrigger) {
  EXPECT_EQ(task_action(ports, "nonsense").arguments, (std::vector<std::string>{"--ensure", "--trigger", "calendar"}));
  EXPECT_EQ(task_action(ports, "wake").arguments, (std::vector<std::string>{"--ensure", "--trigger", "wake"}));
  test::TestPorts unknown;  // no path known
  EXPECT_THROW(task_action(unknown, "boot"), std::runtime_error);
}

TEST(SchedulerJudges, ParseRev) {
  EXPECT_EQ(parse_rev(std::string("Ronavi v2 automation rev=12")), 12);
  EXPECT_EQ(parse_rev(std::string("x\r\n  Ronavi v2 automation rev=7 and rev=9")), 7);
  EXPECT_EQ(parse_rev(std::string("Ronavi v2 automation rev=x Ronavi v2 automation rev=5")), 5);
  EXPECT_EQ(parse_rev(std::string("something else")), std::nullopt);
  EXPECT_EQ(parse_rev(std::string("Ronavi v2 automation rev=99999999999999999999")), std::nullopt);
  EXPECT_EQ(parse_rev(std::nullopt), std::nullopt);
}

TEST(SchedulerJudges, ActionTargetExists) {
  test::TempDataDir dir;
  fs::path exe = dir / "R&D" / "ronavi.exe";
  fs::create_directories(exe.parent_path());
  std::ofstream(exe) << "x";
  auto reg = [](const std::string& program) { return platform::RegisteredTask{"", program, {}}; };
  EXPECT_TRUE(action_target_exists(reg("")));
  EXPECT_TRUE(action_target_exists(std::nullopt));
  EXPECT_TRUE(action_target_exists(reg(files::u8string(exe))));
  EXPECT_FALSE(action_target_exists(reg(files::u8string(dir / "gone.exe"))));
}

class SchedulerCurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    exe = dir / "app" / "ronavi";
    fs::create_directories(exe.parent_path());
    std::ofstream(exe) << "x";
    ports.use(store);
    ports.executable = files::u8string(exe);
  }
  platform::TaskSpec doc(const char* name, long long rev) {
    return build_task(ports, name, cfg_with("07:00", 5), rev, now);
  }

  test::TempDataDir dir;
  fs::path exe;
  test::FakeTaskStore store;
  test::TestPorts ports;
  timeutil::LocalTime now = at(2025, 3, 1, 10, 15, 42);
};

TEST_F(SchedulerCurrency, Rules) {
  Json cfg = cfg_with("07:00", 5, 30, 4);
  EXPECT_FALSE(is_task_current(ports, TASK_MAIN, cfg, {}));  // not registered

  store.tasks[TASK_MAIN] = doc(TASK_MAIN, 4);
  EXPECT_TRUE(is_task_current(ports, TASK_MAIN, cfg, {}));
  store.tasks[TASK_MAIN] = doc(TASK_MAIN, 3);
  EXPECT_FALSE(is_task_current(ports, TASK_MAIN, cfg, {}));  // older revision
  store.tasks[TASK_MAIN].description = "";
  EXPECT_FALSE(is_task_current(ports, TASK_MAIN, cfg, {}));

  // A reduced boot task lacks its trigger.
  const std::vector<platform::TriggerKind> boot = {platform::TriggerKind::boot};
  store.tasks[TASK_BOOT] = without_triggers(doc(TASK_BOOT, 4));
  EXPECT_FALSE(is_task_current(ports, TASK_BOOT, cfg, boot));
  EXPECT_TRUE(is_task_current(ports, TASK_BOOT, cfg, {}));
  store.tasks[TASK_BOOT] = doc(TASK_BOOT, 4);
  EXPECT_TRUE(is_task_current(ports, TASK_BOOT, cfg, boot));
}

TEST_F(SchedulerCurrency, CommandMustBeThisProgram) {
  Json cfg = cfg_with("07:00", 5, 30, 4);
  // An old installation elsewhere whose program still exists.
  fs::path other = dir / "old" / "ronavi";
  fs::create_directories(other.parent_path());
  std::ofstream(other) << "x";
  std::string o = files::u8string(other);
  platform::Ports old_ports = ports;
  old_ports.executable = o;
  store.tasks[TASK_WAKE] = build_wake_task(old_ports, cfg, 4, std::nullopt);
  EXPECT_FALSE(is_task_current(ports, TASK_WAKE, cfg, {}));
  EXPECT_TRUE(is_task_current(old_ports, TASK_WAKE, cfg, {}));

  // The same file reached through a different spelling of its path.
  std::string dotted = files::u8string(dir / "app" / ".." / "app" / "ronavi");
  platform::Ports dotted_ports = ports;
  dotted_ports.executable = dotted;
  store.tasks[TASK_WAKE] = build_wake_task(dotted_ports, cfg, 4, std::nullopt);
  EXPECT_TRUE(is_task_current(ports, TASK_WAKE, cfg, {}));

  fs::remove(exe);
  store.tasks[TASK_WAKE] = doc(TASK_WAKE, 4);
  EXPECT_FALSE(is_task_current(ports, TASK_WAKE, cfg, {}));  // target gone
}

TEST_F(SchedulerCurrency, TaskInPlaceNeedsTheTaskAndItsProgram) {
  auto with_program = [&](const std::string& program) {
    platform::TaskSpec t = doc(TASK_MAIN, 4);
    t.action.program = program;
    return t;
  };
  struct Row {
    const char* what;
    std::optional<platform::TaskSpec> task;  // nullopt: not registered
    bool in_place;
  } rows[] = {
      {"missing", std::nullopt, false},          {"registered", doc(TASK_MAIN, 4), true},
      {"any revision", doc(TASK_MAIN, 1), true}, {"program gone", with_program(files::u8string(dir / "gone")), false},
      {"no program", with_program(""), true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    store.tasks.erase(TASK_MAIN);
    if (r.task) store.tasks[TASK_MAIN] = *r.task;
    EXPECT_EQ(task_in_place(ports, TASK_MAIN), r.in_place);
  }
}

TEST(SchedulerStore, RuntimeInfoAsRecord) {
  test::FakeTaskStore store;
  store.runtime["Ronavi"] = platform::TaskRuntime{std::string("03-01 06:30:00"), std::string("0x0")};
  store.runtime["Ronavi-Boot"] = platform::TaskRuntime{};
  test::TestPorts p;
  p.use(store);
  EXPECT_EQ(json::dump_compact(*task_runtime_info(p, "Ronavi")),
            R"({"last_run": "03-01 06:30:00", "last_result": "0x0"})");
  EXPECT_EQ(json::dump_compact(*task_runtime_info(p, "Ronavi-Boot")), R"({"last_run": null, "last_result": null})");
  EXPECT_EQ(task_runtime_info(p, "Ronavi-Wake"), std::nullopt);
}

}  // namespace
}  // namespace ronavi
