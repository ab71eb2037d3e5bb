/*
 * Checks the XML documents that register the program's scheduled tasks, and the functions that
 * judge a registered task. One group compares whole documents with a hand-written frame, using a
 * fixed account, program path and time. Another feeds text to the parsing helpers. The last puts
 * documents into an in-memory task store and asks whether they are still current, with real files
 * in a temporary directory standing for the program. Ports carries the store and the program path
 * into the code, so the tests need no real task scheduler.
 */
#include "core/scheduler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/files.h"
#include "platform/env.h"
#include "support/fake_taskstore.h"
#include "support/temp_dir.h"

namespace ronavi {
namespace {

namespace fs = std::filesystem;
using namespace scheduler;

// Pins the variables the account name is read from, and restores them.
class EnvGuard {
 public:
  EnvGuard() {
    for (const char* n : kNames) {
      saved_[n] = platform::env_get(n);
      // Removing the variables matters as much as saving them: a name set on the test machine
      // would otherwise end up in the account.
      platform::env_unset(n);
    }
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved_) {
      // An empty entry means the variable was absent before, so it is removed again and not set to
      // an empty string.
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

timeutil::LocalTime at(int y, int mo, int d, int h, int mi, int s) {
  timeutil::LocalTime t;
  t.year = y, t.month = mo, t.day = d, t.hour = h, t.minute = mi, t.second = s;
  return t;
}

// The defaults are a patrol every 30 minutes and revision 3. Tests about the revision pass a
// different number to the builder, to show which of the two is used.
Json cfg_with(const std::string& trigger_time, int heartbeat, int patrol = 30, long long rev = 3) {
  return Json{{"trigger_time", trigger_time}, {"heartbeat_minutes", heartbeat}, {"patrol_minutes", patrol},
              {"tasks_rev", rev}};
}

// The common frame, written out independently of the builders.
std::string expected_doc(const std::string& rev, const std::string& triggers, const std::string& trigger_name) {
  // The account and the program path are fixed to what SchedulerDocs sets up, so this helper fits
  // only tests of that fixture. The ampersand of the path must appear escaped in both the command
  // and the working directory.
  return R"(<?xml version="1.0" encoding="UTF-16"?><Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">)"
         "<RegistrationInfo><Description>Ronavi v2 automation rev=" +
         rev + "</Description></RegistrationInfo><Triggers>" + triggers +
         R"(</Triggers><Principals><Principal id="Author"><UserId>CAMPUS\stu</UserId><LogonType>InteractiveToken</LogonType>)"
         "<RunLevel>LeastPrivilege</RunLevel></Principal></Principals><Settings>"
         "<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>"
         "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>"
         "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries><StartWhenAvailable>true</StartWhenAvailable>"
         "<WakeToRun>true</WakeToRun><ExecutionTimeLimit>PT15M</ExecutionTimeLimit><Enabled>true</Enabled></Settings>"
         "<Actions><Exec><Command>C:/Apps/R&amp;D/ronavi.exe</Command><Arguments>--ensure --trigger " +
         trigger_name +
         "</Arguments><WorkingDirectory>C:/Apps/R&amp;D</WorkingDirectory></Exec></Actions></Task>";
}

// Fixes everything a document depends on: account, program path and time. The path is only text
// here; building a document does not need the file to exist.
class SchedulerDocs : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("USERDOMAIN", "CAMPUS");
    env.set("USERNAME", "stu");
    ports.executable = [] { return std::string("C:/Apps/R&D/ronavi.exe"); };
  }
  EnvGuard env;
  Ports ports;
  // The seconds are not zero on purpose, so a test can tell whether a start time keeps them or is
  // rounded.
  timeutil::LocalTime now = at(2025, 3, 1, 10, 15, 42);
};

TEST_F(SchedulerDocs, MainTaskDocumentIsExact) {
  // With a trigger time of 07:00 the window opens 30 minutes earlier, at 06:30. A heartbeat of 5
  // minutes gives a window of 25.
  std::string triggers =
      "<CalendarTrigger><StartBoundary>2025-03-01T06:30:00</StartBoundary><Enabled>true</Enabled>"
      "<ScheduleByDay><DaysInterval>1</DaysInterval></ScheduleByDay><Repetition><Interval>PT5M</Interval>"
      "<Duration>PT25M</Duration><StopAtDurationEnd>false</StopAtDurationEnd></Repetition></CalendarTrigger>";
  EXPECT_EQ(build_main_task_xml(cfg_with("07:00", 5), 3, now, ports), expected_doc("3", triggers, "calendar"));
}

TEST_F(SchedulerDocs, BootTaskDocumentIsExact) {
  // The query is XML inside XML, so its angle brackets are escaped. Two different events can start
  // the task, and only the second is followed by a delay of 30 seconds.
  std::string triggers =
      "<EventTrigger><Enabled>true</Enabled><Subscription>&lt;QueryList&gt;&lt;Query Id='0' Path='System'&gt;"
      "&lt;Select Path='System'&gt;*[System[Provider[@Name='EventLog'] and EventID=6005]]&lt;/Select&gt;"
      "&lt;/Query&gt;&lt;/QueryList&gt;</Subscription></EventTrigger>"
      "<EventTrigger><Enabled>true</Enabled><Subscription>&lt;QueryList&gt;&lt;Query Id='0' Path='System'&gt;"
      "&lt;Select Path='System'&gt;*[System[Provider[@Name='Microsoft-Windows-Kernel-General'] and EventID=12]]"
      "&lt;/Select&gt;&lt;/Query&gt;&lt;/QueryList&gt;</Subscription><Delay>PT30S</Delay></EventTrigger>";
  // An empty configuration is enough: nothing in this document is taken from it.
  std::string doc = build_boot_task_xml(Json::object(), 12, now, ports);
  EXPECT_EQ(doc, expected_doc("12", triggers, "boot"));
  // The markers are searched for in the finished, escaped document, so they must consist of text
  // that escaping leaves alone.
  EXPECT_NE(doc.find(BOOT_TRIGGER_MARKERS[0]), std::string::npos);
  EXPECT_NE(doc.find(BOOT_TRIGGER_MARKERS[1]), std::string::npos);
}

TEST_F(SchedulerDocs, WakeTaskDocumentIsExact) {
  std::string triggers =
      "<EventTrigger><Enabled>true</Enabled><Subscription>&lt;QueryList&gt;&lt;Query Id='0' Path='System'&gt;"
      "&lt;Select Path='System'&gt;*[System[Provider[@Name='Microsoft-Windows-Power-Troubleshooter'] and EventID=1]]"
      "&lt;/Select&gt;&lt;/Query&gt;&lt;/QueryList&gt;</Subscription><Delay>PT30S</Delay></EventTrigger>";
  // No time is passed, since the document has no start boundary; only the event starts the task.
  // Revision 0 is written like any other number.
  EXPECT_EQ(build_wake_task_xml(Json::object(), 0, std::nullopt, ports), expected_doc("0", triggers, "wake"));
}

TEST_F(SchedulerDocs, PatrolTaskDocumentIsExact) {
  std::string triggers =
      "<TimeTrigger><StartBoundary>2025-03-01T10:15:42</StartBoundary><Enabled>true</Enabled><Repetition>"
      "<Interval>PT30M</Interval><Duration>P3650D</Duration><StopAtDurationEnd>false</StopAtDurationEnd>"
      "</Repetition></TimeTrigger>";
  // The first run is at the very time given, seconds included. The configuration holds revision 3
  // but the document must show 7, so the argument decides.
  EXPECT_EQ(build_patrol_task_xml(cfg_with("07:00", 5, 30), 7, now, ports), expected_doc("7", triggers, "patrol"));
}

TEST_F(SchedulerDocs, DailyWindowExamplesReachTheDocument) {
  struct Row {
    const char* trigger;
    int heartbeat;
    const char* start;
    int duration;
  } rows[] = {
      {"07:00", 5, "06:30", 25},  {"07:00", 10, "06:30", 50}, {"07:00", 15, "06:30", 75},
      {"00:10", 5, "23:40", 25},  {"00:30", 15, "00:00", 75}, {"23:59", 10, "23:29", 50},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.trigger);
    // The start is the trigger time minus 30 minutes, wrapping at midnight: 00:10 becomes 23:40.
    // The duration is five heartbeats, so 15 gives 75 minutes.
    auto [start, duration] = l1_window(r.trigger, r.heartbeat);
    EXPECT_EQ(start, r.start);
    EXPECT_EQ(duration, r.duration);
    std::string doc = build_main_task_xml(cfg_with(r.trigger, r.heartbeat), 1, now, ports);
    // The date stays that of the given time even if the start has wrapped to the evening before,
    // as with 00:10.
    EXPECT_NE(doc.find("<StartBoundary>2025-03-01T" + std::string(r.start) + ":00</StartBoundary>"), std::string::npos);
    EXPECT_NE(doc.find("<Interval>PT" + std::to_string(r.heartbeat) + "M</Interval><Duration>PT" +
                       std::to_string(r.duration) + "M</Duration>"),
              std::string::npos);
  }
}

TEST_F(SchedulerDocs, MalformedTriggerTimeIsRefused) {
  for (const char* bad : {"7:00", "24:00", "07:60", "", "07:00 ", "0700", "07-00", "a7:00"}) {
    SCOPED_TRACE(bad);
    // Written out instead of using EXPECT_THROW because the message is compared too; it must quote
    // the bad value unchanged, including a trailing space.
    try {
      l1_window(bad, 5);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()), std::string("invalid trigger_time: '") + bad + "'");
    }
  }
  // A configuration without the key is refused with the same exception type as a malformed value,
  // and no default time is filled in.
  Json no_time = cfg_with("07:00", 5);
  no_time.erase("trigger_time");
  EXPECT_THROW(build_main_task_xml(no_time, 1, now, ports), InvalidValue);
}

TEST_F(SchedulerDocs, EveryDocumentCarriesItsMarkerOnce) {
  Json cfg = cfg_with("07:00", 5);
  for (const char* name : TASK_NAMES) {
    SCOPED_TRACE(name);
    std::string doc = build_task_xml(name, cfg, 41, now, ports);
    // The closing angle bracket is part of the search, so 41 must be the whole number and not the
    // start of a longer one.
    size_t first = doc.find("Ronavi v2 automation rev=41<");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(doc.find("Ronavi v2 automation", first + 1), std::string::npos);
    EXPECT_EQ(parse_rev(doc), 41);
  }
}

TEST_F(SchedulerDocs, ActionPartsNormaliseTheTrigger) {
  // An unknown trigger name falls back to calendar. The path comes back unescaped here; escaping
  // happens when the document is put together.
  auto a = action_parts("nonsense", ports);
  EXPECT_EQ(a.command, "C:/Apps/R&D/ronavi.exe");
  EXPECT_EQ(a.arguments, "--ensure --trigger calendar");
  EXPECT_EQ(a.working_directory, "C:/Apps/R&D");
  EXPECT_EQ(action_parts("wake", ports).arguments, "--ensure --trigger wake");
  Ports unknown;
  // An empty path means the program could not be located. That must raise an error, as a task
  // without a command would be useless.
  unknown.executable = [] { return std::string(); };
  EXPECT_THROW(action_parts("boot", unknown), std::runtime_error);
}

TEST(SchedulerAccount, DomainAndUserFromTheEnvironment) {
  // Each row shows one step of precedence: USERDOMAIN goes before COMPUTERNAME, and LOGNAME or
  // LNAME goes before USERNAME. Without a domain or computer name the user stands alone, with no
  // backslash.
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
    // Created anew for each row, so every row starts with all the variables absent and leaves
    // nothing behind for the next.
    EnvGuard env;
    for (const auto& [k, v] : r.vars) env.set(k.c_str(), v);
    if (r.want) {
      EXPECT_EQ(account_name(), r.want);
    } else if (std::string login = platform::login_name(); !login.empty()) {
      // Without a user variable the system's login name is used. Some environments have none, and
      // then the look-up must throw, so the expectation depends on the machine.
      EXPECT_EQ(account_name(), "CAMPUS\\" + login);
    } else {
      EXPECT_THROW(account_name(), std::runtime_error);
    }
  }
  EnvGuard env;
  env.set("USERNAME", "R&D <x>");
  Ports p;
  p.executable = [] { return std::string("/opt/ronavi/ronavi"); };
  EXPECT_NE(build_wake_task_xml(Json::object(), 1, std::nullopt, p).find("<UserId>R&amp;D &lt;x&gt;</UserId>"),
            std::string::npos);
}

TEST(SchedulerJudges, ParseRev) {
  EXPECT_EQ(parse_rev(std::string("<Description>Ronavi v2 automation rev=12</Description>")), 12);
  EXPECT_EQ(parse_rev(std::string("x\r\n  Ronavi v2 automation rev=7 and rev=9")), 7);
  // A marker without a number is passed over and the search goes on to the next one.
  EXPECT_EQ(parse_rev(std::string("Ronavi v2 automation rev=x Ronavi v2 automation rev=5")), 5);
  EXPECT_EQ(parse_rev(std::string("<Description>something else</Description>")), std::nullopt);
  EXPECT_EQ(parse_rev(std::nullopt), std::nullopt);
}

TEST(SchedulerJudges, ActionCommand) {
  // White space around the path is trimmed, as a stored document may be indented.
  EXPECT_EQ(action_command(std::string("<Exec>\r\n  <Command>\r\n    C:\\R\\ronavi.exe  \r\n  </Command>")),
            "C:\\R\\ronavi.exe");
  // Only the first command counts, and its text is returned still escaped; whoever needs a file
  // path must unescape it.
  EXPECT_EQ(action_command(std::string("<Command>a&amp;b</Command><Command>second</Command>")), "a&amp;b");
  EXPECT_EQ(action_command(std::string("<Exec><Arguments>x</Arguments></Exec>")), std::nullopt);
  EXPECT_EQ(action_command(std::nullopt), std::nullopt);
}

TEST(SchedulerJudges, ActionTargetExists) {
  test::TempDataDir dir;
  fs::path exe = dir / "R&D" / "ronavi.exe";
  fs::create_directories(exe.parent_path());
  std::ofstream(exe) << "x";
  std::string escaped = xml_escape(files::u8string(exe));
  // Without a command there is nothing to look up, and that must not be mistaken for a missing
  // program.
  EXPECT_TRUE(action_target_exists(std::string("<Exec><Arguments>x</Arguments></Exec>")));
  EXPECT_TRUE(action_target_exists(std::nullopt));
  // The element holds the escaped path; the file is looked up unescaped.
  EXPECT_TRUE(action_target_exists("<Command>" + escaped + "</Command>"));
  EXPECT_FALSE(action_target_exists("<Command>" + xml_escape(files::u8string(dir / "gone.exe")) + "</Command>"));
}

TEST(SchedulerJudges, DropTriggersEmptiesOnlyTheTriggers) {
  EnvGuard env;
  env.set("USERNAME", "stu");
  Ports p;
  p.executable = [] { return std::string("/opt/ronavi/ronavi"); };
  std::string boot = build_boot_task_xml(Json::object(), 2, std::nullopt, p);
  std::string reduced = drop_triggers(boot);
  // 11 is the length of the closing tag, so e points just behind it and the expected text keeps
  // everything outside the block.
  size_t b = boot.find("<Triggers>"), e = boot.find("</Triggers>") + 11;
  EXPECT_EQ(reduced, boot.substr(0, b) + "<Triggers></Triggers>" + boot.substr(e));
  EXPECT_EQ(reduced.find("EventTrigger"), std::string::npos);
  // Each block ends at its own closing tag, even across line breaks; the b between the two must
  // survive.
  EXPECT_EQ(drop_triggers("a<Triggers>\r\n<X/>\r\n</Triggers>b<Triggers>y</Triggers>"),
            "a<Triggers></Triggers>b<Triggers></Triggers>");
  EXPECT_EQ(drop_triggers("no triggers"), "no triggers");
}

// Uses a real file as the installed program, because being current includes that the program
// exists. The store is only pointed to by ports, and both live in the fixture, so the pointer
// stays valid for the whole test.
class SchedulerCurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("USERNAME", "stu");
    exe = dir / "app" / "ronavi";
    fs::create_directories(exe.parent_path());
    std::ofstream(exe) << "x";
    ports.store = &store;
    std::string e = files::u8string(exe);
    ports.executable = [e] { return e; };
  }
  std::string doc(const char* name, long long rev) { return build_task_xml(name, cfg_with("07:00", 5), rev, now, ports); }

  EnvGuard env;
  test::TempDataDir dir;
  fs::path exe;
  test::FakeTaskStore store;
  Ports ports;
  timeutil::LocalTime now = at(2025, 3, 1, 10, 15, 42);
};

TEST_F(SchedulerCurrency, Rules) {
  // Revision 4 is the one the configuration asks for; the documents below are judged against it.
  Json cfg = cfg_with("07:00", 5, 30, 4);
  EXPECT_FALSE(is_task_current(TASK_MAIN, cfg, {}, ports));  // not registered

  store.tasks[TASK_MAIN] = doc(TASK_MAIN, 4);
  EXPECT_TRUE(is_task_current(TASK_MAIN, cfg, {}, ports));
  store.tasks[TASK_MAIN] = doc(TASK_MAIN, 3);
  EXPECT_FALSE(is_task_current(TASK_MAIN, cfg, {}, ports));  // older revision
  store.tasks[TASK_MAIN] = "";
  EXPECT_FALSE(is_task_current(TASK_MAIN, cfg, {}, ports));

  // A reduced boot task lacks its subscriptions.
  store.tasks[TASK_BOOT] = drop_triggers(doc(TASK_BOOT, 4));
  EXPECT_FALSE(is_task_current(TASK_BOOT, cfg, BOOT_TRIGGER_MARKERS, ports));
  // The reduced task passes when no markers are asked for, so a caller that cares about the
  // subscriptions has to pass them.
  EXPECT_TRUE(is_task_current(TASK_BOOT, cfg, {}, ports));
  store.tasks[TASK_BOOT] = doc(TASK_BOOT, 4);
  EXPECT_TRUE(is_task_current(TASK_BOOT, cfg, BOOT_TRIGGER_MARKERS, ports));
}

TEST_F(SchedulerCurrency, CommandMustBeThisProgram) {
  Json cfg = cfg_with("07:00", 5, 30, 4);
  // An old installation elsewhere whose program still exists.
  fs::path other = dir / "old" / "ronavi";
  fs::create_directories(other.parent_path());
  // The other program has to exist; otherwise the check below could fail because of a missing
  // target instead of a different path.
  std::ofstream(other) << "x";
  std::string o = files::u8string(other);
  Ports old_ports = ports;
  old_ports.executable = [o] { return o; };
  store.tasks[TASK_WAKE] = build_wake_task_xml(cfg, 4, std::nullopt, old_ports);
  EXPECT_FALSE(is_task_current(TASK_WAKE, cfg, {}, ports));
  EXPECT_TRUE(is_task_current(TASK_WAKE, cfg, {}, old_ports));

  // The same file reached through a different spelling of its path.
  std::string dotted = files::u8string(dir / "app" / ".." / "app" / "ronavi");
  Ports dotted_ports = ports;
  dotted_ports.executable = [dotted] { return dotted; };
  store.tasks[TASK_WAKE] = build_wake_task_xml(cfg, 4, std::nullopt, dotted_ports);
  EXPECT_TRUE(is_task_current(TASK_WAKE, cfg, {}, ports));

  fs::remove(exe);
  // The document is current in revision and names the right program, so only the deleted file can
  // make it fail.
  store.tasks[TASK_WAKE] = doc(TASK_WAKE, 4);
  EXPECT_FALSE(is_task_current(TASK_WAKE, cfg, {}, ports));  // target gone
}

// A weaker question than being current: any revision will do, as long as the task is registered
// and its program, if it names one, is there.
TEST_F(SchedulerCurrency, TaskInPlaceNeedsTheTaskAndItsProgram) {
  struct Row {
    const char* what;
    std::optional<std::string> xml;  // nullopt: not registered
    bool in_place;
  } rows[] = {
      {"missing", std::nullopt, false},
      {"empty answer", std::string(), false},
      {"registered", doc(TASK_MAIN, 4), true},
      {"any revision", doc(TASK_MAIN, 1), true},
      {"program gone", "<Command>" + xml_escape(files::u8string(dir / "gone")) + "</Command>", false},
      {"no command", std::string("<Task><Actions/></Task>"), true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Clears the previous row's task, so that a row without a document really means not
    // registered.
    store.tasks.erase(TASK_MAIN);
    if (r.xml) store.tasks[TASK_MAIN] = *r.xml;
    EXPECT_EQ(task_in_place(TASK_MAIN, ports), r.in_place);
  }
}

TEST(SchedulerStore, RuntimeInfoAsRecord) {
  test::FakeTaskStore store;
  store.runtime["Ronavi"] = platform::TaskRuntime{std::string("03-01 06:30:00"), std::string("0x0")};
  // The task is known but has no times yet. It must give a record with two nulls, unlike the
  // unknown task at the end, which gives no record at all.
  store.runtime["Ronavi-Boot"] = platform::TaskRuntime{};
  Ports p;
  p.store = &store;
  EXPECT_EQ(json::dump_compact(*task_runtime_info("Ronavi", p)),
            R"({"last_run": "03-01 06:30:00", "last_result": "0x0"})");
  EXPECT_EQ(json::dump_compact(*task_runtime_info("Ronavi-Boot", p)), R"({"last_run": null, "last_result": null})");
  EXPECT_EQ(task_runtime_info("Ronavi-Wake", p), std::nullopt);
}

}  // namespace
}  // namespace ronavi
