// The task store's COM route against the Task Scheduler that Wine provides.
// Wine 8 registers, reads back (reformatted, without triggers and action)
// and deletes tasks for real, answers a missing task with 0x80070002, and
// does not implement LastTaskResult. Its schtasks really creates from an
// XML file and deletes, but /query is a silent stub (no output, exit 0) and
// a missing task's /delete fails without a message; those answers are
// covered by the portable routing tests.

#include "platform/win32/taskstore_win32.h"

#include <gtest/gtest.h>

#include "core/scheduler.h"
#include "core/selfheal.h"
#include "base/files.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/win32/task_xml.h"
#include "support/fake_ports.h"
#include "support/temp_dir.h"
#include "support/test_ports.h"

namespace ronavi {
namespace {

class ComTaskStore : public ::testing::Test {
 protected:
  ComTaskStore() : store(platform::connect_task_scheduler, runner, platform::system_clock(), dir.str()) {}
  ~ComTaskStore() override { store.remove_task(name); }

  std::string doc(const char* task, long long rev) {
    test::TestPorts p;
    p.executable = "C:\\windows\\system32\\notepad.exe";
    Json cfg{{"trigger_time", "07:00"}, {"heartbeat_minutes", 5}, {"patrol_minutes", 30}};
    return platform::win32::task_xml(scheduler::build_task(p, task, cfg, rev, std::nullopt),
                                     platform::win32::task_account());
  }
  static std::optional<long long> rev_of(const std::optional<std::string>& xml) {
    if (!xml) return std::nullopt;
    return scheduler::parse_rev(platform::win32::read_task_xml(*xml).description);
  }

  test::TempDataDir dir;
  test::LogCapture logs;
  test::FakeProcessRunner runner;  // any call would mean the COM route failed
  platform::RoutedTaskStore store;
  std::string name = "RonaviTest-" + files::random_token(8);
};

TEST_F(ComTaskStore, RegisterReadBackReplaceAndDelete) {
  ASSERT_TRUE(store.create_task(name, doc(scheduler::TASK_MAIN, 3)));
  EXPECT_TRUE(logs.contains("scheduler: 任务已注册(COM) " + name));
  auto xml = store.query_xml(name);
  ASSERT_TRUE(xml);
  EXPECT_EQ(rev_of(xml), 3);  // found although the store reformats the document

  // Create-or-update replaces the registered definition.
  ASSERT_TRUE(store.create_task(name, doc(scheduler::TASK_BOOT, 4)));
  EXPECT_EQ(rev_of(store.query_xml(name)), 4);

  EXPECT_TRUE(store.remove_task(name));
  EXPECT_EQ(store.query_xml(name), std::nullopt);
  EXPECT_TRUE(runner.calls.empty());
}

TEST_F(ComTaskStore, MissingTaskIsAnsweredWithoutTheCommand) {
  EXPECT_EQ(store.query_xml(name), std::nullopt);
  EXPECT_TRUE(store.remove_task(name));
  EXPECT_EQ(store.task_runtime_info(name), std::nullopt);
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_FALSE(logs.contains("降级 schtasks"));
}

TEST_F(ComTaskStore, MissingTaskIsTheNotFoundCondition) {
  auto route = platform::connect_task_scheduler();
  try {
    route->task_xml(name);
    FAIL() << "a task that was never registered was found";
  } catch (const platform::TaskRouteError& e) {
    EXPECT_TRUE(e.not_found()) << e.what();
  }
}

TEST_F(ComTaskStore, RuntimeInfoIsFormattedOrUnknown) {
  ASSERT_TRUE(store.create_task(name, doc(scheduler::TASK_PATROL, 1)));
  // Wine has no LastTaskResult: the whole answer is unknown there.
  auto info = store.task_runtime_info(name);
  if (info) {
    EXPECT_EQ(info->last_run, std::nullopt);  // never ran
    ASSERT_TRUE(info->last_result);
    EXPECT_EQ(info->last_result->rfind("0x", 0), 0u);
  }
  EXPECT_TRUE(runner.calls.empty());
}

// The command-line route for real: the in-process route is made to fail.
TEST_F(ComTaskStore, SchtasksRouteCreatesAndDeletes) {
  platform::RoutedTaskStore fallback(
      []() -> std::unique_ptr<platform::TaskRoute> { throw platform::TaskRouteError("test: no COM"); },
      platform::system_process_runner(), platform::system_clock(), dir.str());
  ASSERT_TRUE(fallback.create_task(name, doc(scheduler::TASK_WAKE, 5)));
  EXPECT_TRUE(logs.contains("scheduler: COM 注册 " + name + " 失败,降级 schtasks: test: no COM"));
  EXPECT_TRUE(logs.contains("INFO ronavi.core.scheduler: scheduler: 任务已注册 " + name));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // the temporary task file is gone
  // Read back through the in-process route: the task is really there.
  EXPECT_EQ(rev_of(store.query_xml(name)), 5);

  EXPECT_TRUE(fallback.remove_task(name));
  EXPECT_TRUE(logs.contains("scheduler: 任务已删除 " + name));
  EXPECT_EQ(store.query_xml(name), std::nullopt);
  EXPECT_TRUE(runner.calls.empty());
}

// The network task through the whole port: description in, document
// registered, description read back, gone after removal.
TEST_F(ComTaskStore, NetworkTaskThroughThePort) {
  platform::win32::SchedulerTaskStore tasks(store);
  test::TestPorts p;
  p.executable = "C:\\windows\\system32\\notepad.exe";
  platform::TaskSpec t = scheduler::build_network_task(p, Json::object(), 6, std::nullopt);
  t.name = name;
  ASSERT_TRUE(tasks.create_task(t));
  auto back = tasks.query_task(name);
  ASSERT_TRUE(back);
  EXPECT_EQ(scheduler::parse_rev(back->description), 6);
  ASSERT_TRUE(tasks.remove_task(name));
  EXPECT_EQ(tasks.query_task(name), std::nullopt);
  EXPECT_TRUE(runner.calls.empty());
}

// The five tasks through self-heal and the real store: the network task
// is created with the others, put back when it goes missing, and removed
// with the others when the master switch goes off.
TEST(SchedulerUnderWine, NetworkTaskCreatedRepairedAndRemovedWithTheOthers) {
  test::TempDataDir dir;
  test::TestPorts p;  // the real task store
  p.use(platform::system_task_store());
  p.executable = "C:\\windows\\system32\\notepad.exe";
  Json cfg{{"master", true},      {"trigger_time", "07:00"}, {"heartbeat_minutes", 5}, {"boot_login", false},
           {"wake_login", false}, {"patrol_enabled", false}, {"patrol_minutes", 30},   {"tasks_rev", 1}};
  selfheal::reconcile(p, cfg);
  EXPECT_TRUE(scheduler::query_task(p, scheduler::TASK_MAIN));
  ASSERT_TRUE(scheduler::query_task(p, scheduler::TASK_NETWORK));
  EXPECT_EQ(scheduler::parse_rev(scheduler::query_task(p, scheduler::TASK_NETWORK)->description), 1);

  ASSERT_TRUE(scheduler::remove_task(p, scheduler::TASK_NETWORK));
  EXPECT_EQ(scheduler::query_task(p, scheduler::TASK_NETWORK), std::nullopt);
  EXPECT_FALSE(selfheal::network_trigger_state(p, cfg).in_place);
  selfheal::reconcile(p, cfg);
  auto back = scheduler::query_task(p, scheduler::TASK_NETWORK);
  ASSERT_TRUE(back);
  // Wine gives a task back without its triggers; Windows with them, and
  // only then does the trigger count as in place.
  if (!back->triggers.empty()) {
    EXPECT_TRUE(selfheal::network_trigger_state(p, cfg).in_place);
  }

  cfg["master"] = false;
  selfheal::reconcile(p, cfg);
  EXPECT_EQ(scheduler::query_task(p, scheduler::TASK_NETWORK), std::nullopt);
  EXPECT_EQ(scheduler::query_task(p, scheduler::TASK_MAIN), std::nullopt);
}

}  // namespace
}  // namespace ronavi
