// The Task Scheduler side of the task port: the account a document names,
// and what is read back from a registered document (which the Task
// Scheduler returns reformatted).

#include "platform/win32/task_xml.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/env.h"

namespace ronavi {
namespace {

using namespace platform;
using platform::win32::read_task_xml;
using platform::win32::task_account;

// Pins the variables the account name is read from, and restores them.
class EnvGuard {
 public:
  EnvGuard() {
    for (const char* n : kNames) {
      saved_[n] = platform::env_get(n);
      platform::env_unset(n);
    }
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved_) {
      if (v)
        platform::env_set(n, *v);
      else
        platform::env_unset(n);
    }
  }
  void set(const char* n, const std::string& v) { platform::env_set(n, v); }

 private:
  static constexpr const char* kNames[] = {"USERDOMAIN", "COMPUTERNAME", "LOGNAME", "USER", "LNAME", "USERNAME"};
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(TaskXmlAccount, DomainAndUserFromTheEnvironment) {
  struct Row {
    std::map<std::string, std::string> vars;
    const char* want;  // nullptr: the system's login name
  } rows[] = {
      {{{"USERDOMAIN", "CAMPUS"}, {"COMPUTERNAME", "PC1"}, {"USERNAME", "stu"}}, "CAMPUS\\stu"},
      {{{"COMPUTERNAME", "PC1"}, {"USERNAME", "stu"}}, "PC1\\stu"},
      {{{"USERNAME", "stu"}}, "stu"},
      {{{"USERNAME", "win"}, {"LOGNAME", "log"}, {"USER", "usr"}}, "log"},
      {{{"USERNAME", "win"}, {"LNAME", "ln"}}, "ln"},
      {{{"USERNAME", "R&D <x>"}}, "R&D <x>"},
      {{{"USERDOMAIN", "CAMPUS"}}, nullptr},
  };
  for (const auto& r : rows) {
    EnvGuard env;
    for (const auto& [k, v] : r.vars) env.set(k.c_str(), v);
    if (r.want) {
      EXPECT_EQ(task_account(), r.want);
    } else if (std::string login = platform::login_name(); !login.empty()) {
      EXPECT_EQ(task_account(), "CAMPUS\\" + login);
    } else {
      EXPECT_THROW(task_account(), std::runtime_error);
    }
  }
  TaskSpec t;
  t.action.program = "/opt/ronavi/ronavi";
  EXPECT_NE(win32::task_xml(t, "R&D <x>").find("<UserId>R&amp;D &lt;x&gt;</UserId>"), std::string::npos);
}

TEST(TaskXmlRead, WhatTheProgramNeedsBack) {
  TaskSpec t;
  t.description = "Ronavi v2 automation rev=7";
  t.action = {"C:/R&D/ronavi.exe", {"--ensure", "--trigger", "boot"}, "C:/R&D"};
  t.triggers = {BootTrigger{30}, WakeTrigger{30}, NetworkChangeTrigger{}, DailyTrigger{}, IntervalTrigger{{}, 30, 1}};
  RegisteredTask r = read_task_xml(win32::task_xml(t, "stu"));
  EXPECT_EQ(r.description, "Ronavi v2 automation rev=7");
  EXPECT_EQ(r.program, "C:/R&D/ronavi.exe");
  EXPECT_EQ(r.triggers, (std::vector<TriggerKind>{TriggerKind::boot, TriggerKind::wake, TriggerKind::network_change,
                                                  TriggerKind::daily, TriggerKind::interval}));
  EXPECT_TRUE(read_task_xml(win32::task_xml(TaskSpec{}, "stu")).triggers.empty());
}

TEST(TaskXmlRead, ReformattedDocumentsAndJunk) {
  std::string stored =
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<Task version=\"1.2\">\r\n  <RegistrationInfo>\r\n"
      "    <Description>Ronavi v2 automation rev=3</Description>\r\n  </RegistrationInfo>\r\n  <Triggers>\r\n"
      "    <CalendarTrigger>\r\n      <StartBoundary>2025-03-01T06:30:00</StartBoundary>\r\n    </CalendarTrigger>\r\n"
      "  </Triggers>\r\n  <Actions Context=\"Author\">\r\n    <Exec>\r\n      <Command>\r\n    C:\\R\\ronavi.exe  \r\n"
      "      </Command>\r\n    </Exec>\r\n  </Actions>\r\n</Task>";
  RegisteredTask r = read_task_xml(stored);
  EXPECT_EQ(r.description, "Ronavi v2 automation rev=3");
  EXPECT_EQ(r.program, "C:\\R\\ronavi.exe");
  EXPECT_EQ(r.triggers, std::vector<TriggerKind>{TriggerKind::daily});
  for (const char* junk : {"", "<Task>", "<Triggers><EventTrigger>", "<Command>x", "<<<>>>"}) {
    SCOPED_TRACE(junk);
    RegisteredTask j = read_task_xml(junk);
    EXPECT_TRUE(j.program.empty());
  }
}

}  // namespace
}  // namespace ronavi
