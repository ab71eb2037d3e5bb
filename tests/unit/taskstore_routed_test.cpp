// The Windows task store's routing: in-process route first, schtasks after
// any failure of it. The in-process route is a double here; the real one
// is exercised under Wine by the Windows backend tests.

#include "platform/taskstore_routed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "support/fake_clock.h"
#include "support/fake_ports.h"
#include "support/temp_dir.h"

namespace ronavi {
namespace {

namespace fs = std::filesystem;
using platform::ProcessResult;
using platform::RawTaskRuntime;
using platform::TaskRouteError;
using platform::TaskTime;

// Lives in the fixture and is only referenced by FakeRoute, so a test can change the outcome
// between two calls to the store.
struct RouteScript {
  // Makes the factory throw before any route exists, while error lets the route be built and fails
  // its operations.
  bool connect_fails = false;
  std::optional<TaskRouteError> error;  // thrown by every operation
  std::string xml = "<Task/>";
  RawTaskRuntime runtime;
  std::vector<std::string> calls;
};

class FakeRoute : public platform::TaskRoute {
 public:
  explicit FakeRoute(RouteScript& s) : s_(s) {}
  void register_task(const std::string& n, const std::string&) override { step("register " + n); }
  void delete_task(const std::string& n) override { step("delete " + n); }
  std::string task_xml(const std::string& n) override {
    step("xml " + n);
    return s_.xml;
  }
  RawTaskRuntime runtime(const std::string& n) override {
    step("runtime " + n);
    return s_.runtime;
  }

 private:
  void step(const std::string& what) {
    // Recorded before the throw, so failed attempts appear in calls too.
    s_.calls.push_back(what);
    if (s_.error) throw *s_.error;
  }
  RouteScript& s_;
};

// Result of a command that ran to its end; the tests write out the other outcomes field by field.
ProcessResult exited(int code, std::string out = "", std::string err = "") {
  return ProcessResult{true, false, code, std::move(out), std::move(err)};
}

class RoutedStore : public ::testing::Test {
 protected:
  RoutedStore()
      : clock(static_cast<double>(std::time(nullptr))),
        store(
            [this] {
              if (script.connect_fails) throw TaskRouteError("CoCreateInstance(Schedule.Service): 0x80040154");
              return std::unique_ptr<platform::TaskRoute>(new FakeRoute(script));
            },
            runner, clock, dir.str()) {}

  // not_found separates the answer that the task does not exist, which is final, from any other
  // failure, which sends create, remove and query on to schtasks.
  void com_fails(bool not_found = false) { script.error = TaskRouteError("GetTask: 0x80070005", not_found); }
  std::vector<std::string> temp_files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(files::u8string(e.path().filename()));
    return out;
  }

  test::TempDataDir dir;
  test::LogCapture logs;
  test::FakeClock clock;
  test::FakeProcessRunner runner;
  RouteScript script;
  // Declared last because it is built from the members above and its factory reads script; it is
  // also destroyed before them.
  platform::RoutedTaskStore store;
};

TEST_F(RoutedStore, CreateThroughComStartsNoCommandAndSweepsStaleFiles) {
  auto make = [&](const std::string& name, std::chrono::hours age) {
    fs::path p = dir / name;
    std::ofstream(p) << "x";
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
  };
  // Each file varies one condition: only a file that has both the task prefix and an old date is
  // swept. The new one stays despite its prefix, the other one despite its age.
  make("ronavi-task-old.xml", std::chrono::hours(2));
  make("ronavi-task-new.xml", std::chrono::hours(0));
  make("other-old.xml", std::chrono::hours(2));

  EXPECT_TRUE(store.create_task("Ronavi", "<Task>é</Task>"));
  EXPECT_EQ(script.calls, std::vector<std::string>{"register Ronavi"});
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_TRUE(logs.contains("INFO ronavi.core.scheduler: scheduler: 任务已注册(COM) Ronavi"));
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  auto left = temp_files();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"other-old.xml", "ronavi-task-new.xml"}));
}

TEST_F(RoutedStore, CreateFallsBackToSchtasksWithAUtf16File) {
  com_fails();
  std::string seen_bytes;
  std::vector<std::string> seen_args;
  runner.handler = [&](const std::vector<std::string>& argv) {
    seen_args = argv;
    seen_bytes = *files::read(files::u8path(argv.at(5)));
    return exited(0);
  };
  EXPECT_TRUE(store.create_task("Ronavi-Boot", "<T>若</T>"));
  ASSERT_EQ(seen_args.size(), 7u);
  EXPECT_EQ(seen_args[0], "schtasks");
  EXPECT_EQ(seen_args[1], "/create");
  EXPECT_EQ(seen_args[3], "Ronavi-Boot");
  EXPECT_EQ(seen_args[6], "/f");
  std::string file = files::u8string(files::u8path(seen_args[5]).filename());
  EXPECT_EQ(file.rfind("ronavi-task-", 0), 0u);
  EXPECT_TRUE(file.ends_with(".xml"));
  EXPECT_EQ(seen_bytes, std::string("\xFF\xFE<\0T\0>\0\xE5\x82<\0/\0T\0>\0", 18));
  EXPECT_TRUE(temp_files().empty());  // removed after the command
  EXPECT_TRUE(logs.contains(
      "WARNING ronavi.core.scheduler: scheduler: COM 注册 Ronavi-Boot 失败,降级 schtasks: GetTask: 0x80070005"));
  EXPECT_TRUE(logs.contains("INFO ronavi.core.scheduler: scheduler: 任务已注册 Ronavi-Boot"));
}

TEST_F(RoutedStore, CreateFailuresOfTheCommand) {
  script.connect_fails = true;
  // Standard error wins over standard output when both hold text, and the log keeps its first 160
  // characters.
  runner.script.push_back(exited(1, "out text", std::string(200, 'e')));
  EXPECT_FALSE(store.create_task("Ronavi", "<T/>"));
  EXPECT_TRUE(logs.contains("ERROR ronavi.core.scheduler: scheduler: 注册 Ronavi 失败: " + std::string(160, 'e')));
  EXPECT_FALSE(logs.contains(std::string(161, 'e')));

  // Standard output stands in for an empty standard error; it is GBK.
  runner.script.push_back(exited(1, "\xBE\xDC\xBE\xF8\xB7\xC3\xCE\xCA", ""));
  EXPECT_FALSE(store.create_task("Ronavi", "<T/>"));
  EXPECT_TRUE(logs.contains("scheduler: 注册 Ronavi 失败: 拒绝访问"));

  // A command that yields no exit code is logged as an exception, not as a refused registration.
  runner.script.push_back(ProcessResult{false, false, -1, "", ""});
  EXPECT_FALSE(store.create_task("Ronavi", "<T/>"));
  EXPECT_TRUE(logs.contains("ERROR ronavi.core.scheduler: scheduler: 注册 Ronavi 异常: "));
  // The temporary file is gone after all three failures, not only after success.
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(RoutedStore, Remove) {
  EXPECT_TRUE(store.remove_task("Ronavi"));
  EXPECT_TRUE(logs.contains("scheduler: 任务已删除(COM) Ronavi"));
  com_fails(/*not_found=*/true);
  EXPECT_TRUE(store.remove_task("Ronavi"));
  EXPECT_TRUE(runner.calls.empty());

  com_fails();
  struct Row {
    ProcessResult r;
    bool ok;
  } rows[] = {
      {exited(0), true},
      {exited(1, "", "ERROR: The system cannot find the file specified.\r\n"), true},
      {exited(
           1,
           "\xB4\xED\xCE\xF3: \xCF\xB5\xCD\xB3\xD5\xD2\xB2\xBB\xB5\xBD\xD6\xB8\xB6\xA8\xB5\xC4\xCE\xC4\xBC\xFE\xA1\xA3",
           ""),
       true},
      {exited(1, "", "ERROR: Access is DENIED."), false},
      {ProcessResult{true, true, -1, "", ""}, false},
  };
  for (const auto& row : rows) {
    runner.script.push_back(row.r);
    EXPECT_EQ(store.remove_task("Ronavi-Wake"), row.ok);
  }
  EXPECT_EQ(runner.calls.back(), (std::vector<std::string>{"schtasks", "/delete", "/tn", "Ronavi-Wake", "/f"}));
  EXPECT_TRUE(
      logs.contains("WARNING ronavi.core.scheduler: scheduler: 删除 Ronavi-Wake 失败: error: access is denied."));
  EXPECT_TRUE(logs.contains("ERROR ronavi.core.scheduler: scheduler: 删除 Ronavi-Wake 异常: "));
}

TEST_F(RoutedStore, QueryMissingThroughComIsFinal) {
  EXPECT_EQ(store.query_xml("Ronavi"), "<Task/>");
  com_fails(/*not_found=*/true);
  EXPECT_EQ(store.query_xml("Ronavi"), std::nullopt);
  EXPECT_TRUE(runner.calls.empty());

  com_fails();
  runner.script.push_back(exited(0, "<Task>x</Task>\r\n"));
  // The command's output is returned as it came, line end included.
  EXPECT_EQ(store.query_xml("Ronavi"), "<Task>x</Task>\r\n");
  EXPECT_EQ(runner.calls.back(), (std::vector<std::string>{"schtasks", "/query", "/tn", "Ronavi", "/xml"}));
  runner.script.push_back(exited(1, "", "ERROR"));
  // A failed command gives the same empty result as a missing task; the caller cannot tell them
  // apart from the return value.
  EXPECT_EQ(store.query_xml("Ronavi"), std::nullopt);
  EXPECT_TRUE(logs.contains("scheduler: COM 查询 Ronavi 失败,降级 schtasks: GetTask: 0x80070005"));
}

TEST_F(RoutedStore, RuntimeInfo) {
  // The run time is shown without its year, and the dates of 1899 and 1999 stand for a task that
  // has never run, so they give no last_run. Results print as unsigned 32-bit hex: 267011 is
  // 0x41303, and -2147024894 plus 2^32 is 2147942402, or 0x80070002.
  struct Row {
    std::optional<TaskTime> when;
    std::optional<long long> result;
    std::optional<std::string> last_run, last_result;
  } rows[] = {
      {TaskTime{2025, 3, 1, 6, 5, 9}, 0, "03-01 06:05:09", "0x0"},
      {TaskTime{1899, 12, 30, 0, 0, 0}, 267011, std::nullopt, "0x41303"},
      {TaskTime{1999, 11, 30, 0, 0, 0}, -2147024894, std::nullopt, "0x80070002"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) {
    script.runtime = RawTaskRuntime{r.when, r.result};
    auto info = store.task_runtime_info("Ronavi");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->last_run, r.last_run);
    EXPECT_EQ(info->last_result, r.last_result);
  }
  com_fails(true);
  EXPECT_EQ(store.task_runtime_info("Ronavi"), std::nullopt);
  // Runtime information has no schtasks fallback: a missing task and a failed connection both give
  // an empty result, and the runner stays unused.
  script.connect_fails = true;
  EXPECT_EQ(store.task_runtime_info("Ronavi"), std::nullopt);
  EXPECT_TRUE(runner.calls.empty());
}

}  // namespace
}  // namespace ronavi
