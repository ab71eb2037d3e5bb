#include <gtest/gtest.h>

#include <algorithm>

#include "app/entry.h"
#include "core/config.h"
#include "core/paths.h"
#include "core/vault.h"
#include "platform/env.h"
#include "support/test_ports.h"
#include "support/temp_dir.h"

namespace ronavi {
namespace {

namespace entry = app::entry;

using entry::Command;
using entry::Mode;

Command ensure(std::string trigger) { return {Mode::ensure, std::move(trigger), "", "", false}; }
Command gui(std::string view, std::string route = "") {
  return {Mode::gui, "", std::move(view), std::move(route), false};
}
Command headless(std::string view, std::string route = "") {
  Command c = gui(std::move(view), std::move(route));
  c.no_window = true;
  return c;
}

TEST(EntryParse, CommandLineTable) {
  struct Case {
    std::vector<std::string> args;
    Command want;
  } cases[] = {
      {{}, gui("")},
      {{"--ensure"}, ensure("calendar")},
      {{"--ensure", "--trigger", "boot"}, ensure("boot")},
      {{"--trigger", "wake", "--ensure"}, ensure("wake")},      // mode words stand anywhere
      {{"--ensure", "--trigger"}, ensure("calendar")},          // no value
      {{"--ensure", "--trigger", "weekly"}, ensure("weekly")},  // the run treats it as calendar
      {{"--ensure", "--clear-creds"}, ensure("calendar")},      // the run only
      {{"--clear-creds"}, {Mode::clear_creds, "", "", "", false}},
      {{"--clear-creds", "ronavi://settings"}, {Mode::clear_creds, "", "", "", false}},
      {{"ronavi://V-Status/"}, gui("", "v-status")},
      {{"ronavi://settings/"}, gui("settings")},
      {{"ronavi:// /creds/ "}, gui("creds")},
      {{"ronavi://unknown"}, gui("")},
      {{"ronavi://"}, gui("")},
      {{"ronavi://main", "--open-route", "v-form"}, gui("", "v-form")},
      {{"ronavi://main", "--open-route", "nowhere"}, gui("main")},
      {{"ronavi://v-status", "--open-route", "/V-Feedback/"}, gui("", "v-feedback")},
      {{"ronavi://v-status", "--open-route", "bad"}, gui("", "v-status")},
      {{"--open-route"}, gui("")},
      {{"RONAVI://main"}, gui("")},                                  // the prefix test is case-sensitive
      {{"x", "ronavi://creds", "ronavi://settings"}, gui("creds")},  // the first link counts
      {{"--no-window"}, headless("")},
      {{"--no-window", "ronavi://settings"}, headless("settings")},
      {{"ronavi://creds", "--no-window", "--open-route", "v-form"}, headless("", "v-form")},
      {{"--open-route", "--no-window"}, headless("")},  // a flag is no route
      {{"--No-Window"}, gui("")},                       // unknown words are dropped
      {{"--ensure", "--no-window"}, ensure("calendar")},
      {{"--clear-creds", "--no-window"}, {Mode::clear_creds, "", "", "", false}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(entry::parse(c.args), c.want) << shown;
  }
  EXPECT_TRUE(entry::parse({"--uat", "--ensure"}).uat);
  EXPECT_FALSE(entry::parse({"--ensure"}).uat);
}

// A person's start is read strictly; a start from a link, a toast or a
// scheduled task keeps dropping what it does not know.
TEST(EntryParse, StrictAndTolerantStarts) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
    std::string unknown;
  } cases[] = {
      {{"--help"}, Mode::help, ""},
      {{"--version"}, Mode::version, ""},
      {{"--uat", "--version", "--help"}, Mode::help, ""},
      {{"--bogus", "--help"}, Mode::help, "--bogus"},  // main answers help first
      {{"--bogus"}, Mode::gui, "--bogus"},
      {{"--clear-creds", "--force"}, Mode::clear_creds, "--force"},
      {{"--uat", "--no-window", "-x", "word"}, Mode::gui, ""},           // only "--" words are options
      {{"--trigger", "--odd", "--clear-creds"}, Mode::clear_creds, ""},  // a value, not an option
      {{"--Help"}, Mode::gui, "--Help"},
      // Tolerant: a link, --ensure or --open-route anywhere.
      {{"--ensure", "--trigger", "boot", "--from-task"}, Mode::ensure, ""},
      {{"--ensure", "--help"}, Mode::ensure, ""},
      {{"ronavi://v-status", "--launched-by-toast"}, Mode::gui, ""},
      {{"--version", "ronavi://main"}, Mode::gui, ""},
      {{"--open-route", "v-form", "--bogus"}, Mode::gui, ""},
      {{"RONAVI://main", "--bogus"}, Mode::gui, "--bogus"},  // not a link
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(entry::parse(c.args).mode, c.mode) << shown;
    EXPECT_EQ(entry::unknown_option(c.args), c.unknown) << shown;
  }
}

TEST(EntryParse, HelpFitsOneScreenAndNamesEveryOption) {
  std::string help = entry::help_text();
  EXPECT_LE(std::count(help.begin(), help.end(), '\n'), 24);
  // The help text is tied to the option list, so adding an option without describing it fails
  // here.
  for (const auto& o : entry::OPTIONS()) EXPECT_NE(help.find(o), std::string::npos) << o;
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test;
  // text may follow the first line.
  EXPECT_EQ(entry::version_text().rfind("ronavi 2.2.2\n", 0), 0u);
}

// Saves and restores one environment variable.
struct EnvPin {
  std::string name;
  std::optional<std::string> old;
  // old is read through name, not n, which has already been moved from. This relies on name being
  // declared before old, since members are initialised in declaration order.
  explicit EnvPin(std::string n) : name(std::move(n)), old(platform::env_get(name)) {}
  ~EnvPin() {
    // An absent variable is unset again, not set to "", so later tests see the same difference
    // between missing and empty as before.
    if (old)
      platform::env_set(name, *old);
    else
      platform::env_unset(name);
  }
};

TEST(EntryUat, SetsTheUatDirectoryUnlessOneIsGiven) {
  EnvPin data("RONAVI_DATA_DIR"), local("LOCALAPPDATA");
  platform::env_set("LOCALAPPDATA", "/base");
  // An empty value counts as not given, so apply_uat fills in the UAT directory here, whereas
  // "/given" below is kept.
  platform::env_set("RONAVI_DATA_DIR", "");
  entry::apply_uat(entry::parse({"--uat"}));
  EXPECT_EQ(platform::env_get("RONAVI_DATA_DIR"), paths::uat_data_dir());
  EXPECT_EQ(paths::data_dir(), paths::uat_data_dir());

  platform::env_set("RONAVI_DATA_DIR", "/given");
  entry::apply_uat(entry::parse({"--uat"}));
  EXPECT_EQ(paths::data_dir(), "/given");

  platform::env_unset("RONAVI_DATA_DIR");
  // Without --uat the variable must stay absent, not merely empty.
  entry::apply_uat(entry::parse({}));
  EXPECT_FALSE(platform::env_get("RONAVI_DATA_DIR").has_value());
}

struct EntryVault : ::testing::Test {
  test::TempDataDir dir;
  test::TestPorts ports;
  test::MemoryCredentialStore& store = ports.credentials;
};

TEST_F(EntryVault, FakeAccountSeedingWritesOnceAndKeepsTriggerTime) {
  Json cfg = config::load();
  cfg["trigger_time"] = "06:30";
  cfg["master"] = false;
  config::save(cfg);
  test::LogCapture logs;
  entry::seed_fake_account(ports);
  Json now = config::load();
  EXPECT_EQ(now["uid"], "UAT_FAKE");
  EXPECT_EQ(now["trigger_time"], "06:30");
  EXPECT_EQ(now["master"], true);
  EXPECT_TRUE(vault::has_password(ports, "UAT_FAKE", "RonaviUAT"));
  EXPECT_FALSE(vault::has_password(ports, "UAT_FAKE"));  // never under the program's own service
  EXPECT_TRUE(logs.contains("INFO ronavi.main: UAT: 写假配置 uid=UAT_FAKE"));
  EXPECT_TRUE(logs.contains("INFO ronavi.main: UAT: 写 vault 假密码(service=RonaviUAT)"));

  size_t writes = store.writes.size();
  test::LogCapture again;
  entry::seed_fake_account(ports);
  EXPECT_EQ(store.writes.size(), writes);
  EXPECT_FALSE(again.contains("UAT:"));
}

TEST_F(EntryVault, SeedingGoesOnWhenTheVaultRefuses) {
  store.fail_write = "no credential manager";
  test::LogCapture logs;
  entry::seed_fake_account(ports);
  EXPECT_TRUE(logs.contains("ERROR ronavi.main: UAT: vault 写假密码失败(可能没凭据管理器)"));
  EXPECT_EQ(config::load()["uid"], "UAT_FAKE");
  EXPECT_EQ(config::load()["trigger_time"], "07:00");
}

TEST_F(EntryVault, ClearCredsDeletesTheServiceEntriesAndExitsZero) {
  vault::set_password(ports, "20231234", "pw");
  EXPECT_EQ(entry::main({"--clear-creds"}, ports), 0);
  EXPECT_FALSE(vault::has_password(ports, "20231234"));
  EXPECT_TRUE(store.entries.empty());
}

TEST_F(EntryVault, ClearCredsFallsBackToTheConfiguredAccount) {
  vault::set_password(ports, "20231234", "pw");
  Json cfg = config::load();
  cfg["uid"] = "20231234";
  config::save(cfg);
  store.fail_enum = "enumeration refused";
  EXPECT_EQ(entry::main({"--clear-creds"}, ports), 0);
  EXPECT_NE(std::find(store.removes.begin(), store.removes.end(), "20231234@Ronavi"), store.removes.end());
}

TEST_F(EntryVault, EnsureAndClearCredsTogetherDeleteNothing) {
  vault::set_password(ports, "20231234", "pw");
  entry::main({"--ensure", "--clear-creds"}, ports);
  EXPECT_TRUE(store.removes.empty());
}

}  // namespace
}  // namespace ronavi
