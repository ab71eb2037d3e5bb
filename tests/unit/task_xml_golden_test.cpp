// The Task Scheduler documents as registered on Windows, pinned byte for
// byte: a student's existing tasks must keep matching what the program
// writes, whatever code renders them. RONAVI_UPDATE_GOLDEN=1 rewrites the
// files (only after a deliberate change of the documents).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/files.h"
#include "core/scheduler.h"
#include "core/selfheal.h"
#include "support/test_ports.h"
#include "platform/env.h"
#include "platform/win32/task_xml.h"

namespace ronavi {
namespace {

namespace fs = std::filesystem;

struct Configuration {
  const char* dir;  // folder under tests/golden/tasks
  Json cfg;
  timeutil::LocalTime now;
};

timeutil::LocalTime at(int y, int mo, int d, int h, int mi, int s) {
  timeutil::LocalTime t;
  t.year = y, t.month = mo, t.day = d, t.hour = h, t.minute = mi, t.second = s;
  return t;
}

std::vector<Configuration> setups() {
  return {
      {"defaults-0700",
       Json{{"master", true},
            {"trigger_time", "07:00"},
            {"heartbeat_minutes", 5},
            {"boot_login", true},
            {"wake_login", false},
            {"patrol_enabled", false},
            {"patrol_minutes", 30},
            {"tasks_rev", 3}},
       at(2025, 3, 1, 10, 15, 42)},
      {"all-on-0010",
       Json{{"master", true},
            {"trigger_time", "00:10"},
            {"heartbeat_minutes", 15},
            {"boot_login", true},
            {"wake_login", true},
            {"patrol_enabled", true},
            {"patrol_minutes", 20},
            {"tasks_rev", 12}},
       at(2026, 12, 31, 23, 59, 58)},
      {"no-boot-2359",
       Json{{"master", true},
            {"trigger_time", "23:59"},
            {"heartbeat_minutes", 10},
            {"boot_login", false},
            {"wake_login", true},
            {"patrol_enabled", true},
            {"patrol_minutes", 60},
            {"tasks_rev", 0}},
       at(2027, 1, 2, 0, 0, 5)},
  };
}

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class TaskXmlGolden : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"USERDOMAIN", "COMPUTERNAME", "LOGNAME", "USER", "LNAME", "USERNAME"}) {
      saved_[n] = platform::env_get(n);
      platform::env_unset(n);
    }
    platform::env_set("USERDOMAIN", "CAMPUS");
    platform::env_set("USERNAME", "stu");
  }
  void TearDown() override {
    for (auto& [n, v] : saved_) {
      if (v)
        platform::env_set(n, *v);
      else
        platform::env_unset(n);
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(TaskXmlGolden, DocumentsAreByteForByteAsPinned) {
  fs::path root = fs::path(RONAVI_SOURCE_DIR) / "tests" / "golden" / "tasks";
  bool update = platform::env_get("RONAVI_UPDATE_GOLDEN").value_or("") == "1";
  test::TestPorts ports;
  ports.executable = "C:/Users/stu/AppData/Local/Programs/R&D Ronavi/ronavi.exe";
  for (const Configuration& s : setups()) {
    auto tasks = selfheal::desired_map(s.cfg);
    tasks.emplace_back(scheduler::TASK_NETWORK, selfheal::should_network_task_exist(s.cfg));
    for (const auto& [name, wanted] : tasks) {
      SCOPED_TRACE(std::string(s.dir) + "/" + name);
      fs::path file = root / s.dir / (name + ".xml");
      if (!wanted) {
        EXPECT_FALSE(fs::exists(file));
        continue;
      }
      platform::TaskSpec task = scheduler::build_task(ports, name, s.cfg, scheduler::tasks_rev_of(s.cfg), s.now);
      std::string doc = platform::win32::task_xml(task, platform::win32::task_account());
      if (update) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << doc;
      }
      auto golden = read_file(file);
      ASSERT_TRUE(golden) << "missing " << files::u8string(file);
      EXPECT_EQ(doc, *golden);
      // The form registered when security software refuses the triggers.
      if (name == scheduler::TASK_BOOT || name == scheduler::TASK_WAKE) {
        fs::path reduced_file = root / s.dir / (name + ".reduced.xml");
        std::string reduced =
            platform::win32::task_xml(scheduler::without_triggers(task), platform::win32::task_account());
        if (update) std::ofstream(reduced_file, std::ios::binary) << reduced;
        EXPECT_EQ(reduced, read_file(reduced_file).value_or("(missing)"));
      }
    }
  }
}

}  // namespace
}  // namespace ronavi
