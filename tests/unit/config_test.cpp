#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/config.h"
#include "core/operators.h"
#include "base/files.h"
#include "base/json.h"
#include "support/temp_dir.h"

namespace config = ronavi::config;
namespace files = ronavi::files;
using ronavi::Json;
using ronavi::test::LogCapture;
using ronavi::test::TempDataDir;

namespace {

// The exact bytes a save of the defaults must produce: two-space indent, this key order, Chinese
// text unescaped and no final newline. A new key or a changed default has to be entered here too.
const char* const kDefaultFile =
    "{\n"
    "  \"trigger_time\": \"07:00\",\n"
    "  \"boot_login\": true,\n"
    "  \"heartbeat_minutes\": 5,\n"
    "  \"wifi_fallback_enabled\": false,\n"
    "  \"wifi_fallback_ssid\": null,\n"
    "  \"patrol_enabled\": false,\n"
    "  \"patrol_minutes\": 30,\n"
    "  \"wake_login\": false,\n"
    "  \"vacation_silence\": false,\n"
    "  \"notifications\": true,\n"
    "  \"show_gui\": true,\n"
    "  \"master\": true,\n"
    "  \"login_retries\": 3,\n"
    "  \"retry_seconds\": 5,\n"
    "  \"operator\": \"校园用户\",\n"
    "  \"uid\": \"\",\n"
    "  \"url\": \"http://10.10.10.10\",\n"
    "  \"server_name\": \"10.10.10.10\",\n"
    "  \"tasks_rev\": 0\n"
    "}";

// Integers of either sign count as one kind: 5.0 is not 5.
std::string kind(const Json& v) { return v.is_number_integer() ? "integer" : v.type_name(); }

class ConfigTest : public ::testing::Test {
 protected:
  void write_main(const std::string& bytes) { write(dir / "config_v2.json", bytes); }
  // Binary mode keeps newlines as given on Windows. The stream is a temporary, so it is flushed
  // and closed at the end of the statement, before a test reads the file back.
  static void write(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // An unreadable file turns into "<missing>", so a comparison fails with readable text instead of
  // throwing.
  std::string read(const std::string& name) { return files::read(dir / name).value_or("<missing>"); }
  // The stored file with one key replaced.
  void store_with(const std::string& key, const Json& value) {
    // Dumps without validating, so values that a save would replace still reach load.
    Json cfg = config::defaults();
    cfg[key] = value;
    write_main(cfg.dump());
  }

  TempDataDir dir;
  LogCapture logs;
};

TEST_F(ConfigTest, MissingFileGivesDefaultsAndSaveWritesTheExactForm) {
  EXPECT_EQ(config::load(), config::defaults());
  EXPECT_TRUE(logs.lines().empty());
  std::filesystem::remove_all(dir.path());  // save creates the data directory
  // Save returns what it stored, which later tests use to see the revision it chose.
  Json stored = config::save(config::load());
  EXPECT_EQ(stored, config::defaults());
  EXPECT_EQ(read("config_v2.json"), kDefaultFile);
  EXPECT_EQ(read("config_v2.backup.json"), kDefaultFile);
  EXPECT_EQ(config::backup_path(), files::u8string(dir / "config_v2.backup.json"));
  // The temporary never stays behind.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().extension(), ".json") << e.path();
}

TEST_F(ConfigTest, UnusableFileGivesDefaultsWithOneWarning) {
  // The first and last inputs do not parse; the middle two are valid JSON but not objects. All
  // four must end the same way.
  for (const char* bytes : {"{\"master\": fal", "[1, 2]", "\"text\"", ""}) {
    LogCapture capture;
    write_main(bytes);
    EXPECT_EQ(config::load(), config::defaults()) << bytes;
    // Must be an ASSERT: it leaves the test before lines()[0] is read from an empty list.
    ASSERT_EQ(capture.lines().size(), 1u) << bytes;
    EXPECT_TRUE(capture.contains("WARNING ronavi.core.config: config 读取失败(")) << capture.lines()[0];
    EXPECT_TRUE(capture.contains("),使用默认值")) << capture.lines()[0];
  }
}

// A bad value falls back to its own key's default and leaves the load going. Enum and bool keys
// warn, with values spelled True, None or '60'; the time, SSID, uid, URL, server and revision rows
// fall back silently. Type counts as well as value: 10 is allowed for retry_seconds, yet a stored
// 10.0 gives 5 and a warning.
TEST_F(ConfigTest, StoredValuesAreValidatedKeyByKey) {
  struct Case {
    const char* key;
    Json stored;
    Json loaded;
    const char* warning;  // nullptr: no warning
  };
  const Case cases[] = {
      {"heartbeat_minutes", 7, 5, "config 'heartbeat_minutes': 7 不在枚举 [5, 10, 15] — 默认 5"},
      {"heartbeat_minutes", 15, 15, nullptr},
      {"patrol_minutes", "60", 30, "config 'patrol_minutes': '60' 不在枚举 [15, 30, 60] — 默认 30"},
      {"login_retries", true, 3, "config 'login_retries': True 不在枚举 [1, 3, 5] — 默认 3"},
      {"retry_seconds", 10.0, 5, "config 'retry_seconds': 10.0 不在枚举 [5, 10, 30] — 默认 5"},
      {"retry_seconds", nullptr, 5, "config 'retry_seconds': None 不在枚举 [5, 10, 30] — 默认 5"},
      {"master", "false", true, "config 'master': expected bool, got 'false' — 默认 True"},
      {"boot_login", 0, true, "config 'boot_login': expected bool, got 0 — 默认 True"},
      {"wake_login", false, false, nullptr},
      {"notifications", 1, true, nullptr},  // equal to the default: nothing to report
      {"vacation_silence", Json::array({1}), false, "config 'vacation_silence': expected bool, got [1] — 默认 False"},
      {"operator", "中国移动", "中国移动", nullptr},
      {"operator", "移动", "校园用户",
       "config 'operator': '移动' 不在枚举 校园用户/校园电信/校园联通/校园其他/中国移动/中国广电 — 默认 校园用户"},
      {"trigger_time", "23:59", "23:59", nullptr},
      {"trigger_time", "7:30", "07:00", nullptr},
      {"trigger_time", "24:00", "07:00", nullptr},
      {"trigger_time", "12:60", "07:00", nullptr},
      {"wifi_fallback_ssid", "CampusNet", "CampusNet", nullptr},
      {"wifi_fallback_ssid", " \t", nullptr, nullptr},
      {"wifi_fallback_ssid", 5, nullptr, nullptr},
      {"uid", 2023123456, "", nullptr},
      {"url", "https://portal.example", "https://portal.example", nullptr},
      {"url", "ftp://10.0.0.1", "http://10.10.10.10", nullptr},
      {"server_name", "", "10.10.10.10", nullptr},
      {"tasks_rev", 7, 7, nullptr},
      {"tasks_rev", -1, 0, nullptr},
      {"tasks_rev", 3.0, 0, nullptr},
      {"tasks_rev", true, 0, nullptr},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    store_with(c.key, c.stored);
    Json cfg = config::load();
    EXPECT_EQ(cfg.at(c.key), c.loaded) << c.key << " = " << c.stored.dump();
    // Equality between an integer and a float can hold by value, so the kind is compared as well:
    // a result of 5.0 must not pass for 5.
    EXPECT_EQ(kind(cfg.at(c.key)), kind(c.loaded)) << c.key << " = " << c.stored.dump();
    if (c.warning) {
      ASSERT_EQ(capture.lines().size(), 1u) << c.key;
      EXPECT_EQ(capture.lines()[0], std::string("WARNING ronavi.core.config: ") + c.warning);
    } else {
      // The message is evaluated only when the check fails, that is when a line exists, so the
      // index is valid.
      EXPECT_TRUE(capture.lines().empty()) << c.key << ": " << capture.lines()[0];
    }
  }
}

TEST_F(ConfigTest, ValidateKeepsExactlyTheTableKeysInOrder) {
  Json given = {{"zzz", 1}, {"master", false}, {"uid", "2023123456"}};
  Json cfg = config::validate(given);
  ASSERT_EQ(cfg.size(), 19u);
  auto defs = config::defaults();
  auto a = cfg.begin();
  // Only b is tested against an end. The size assertion above stops the test before a shorter
  // result could carry a past its own.
  for (auto b = defs.begin(); b != defs.end(); ++a, ++b) EXPECT_EQ(a.key(), b.key());
  EXPECT_FALSE(cfg.contains("zzz"));
  EXPECT_EQ(cfg["master"], false);
  EXPECT_EQ(cfg["uid"], "2023123456");
}

TEST_F(ConfigTest, UnknownKeysSurviveNeitherLoadNorSave) {
  Json cfg = config::defaults();
  cfg["legacy_password"] = "secret";
  write_main(cfg.dump());
  EXPECT_FALSE(config::load().contains("legacy_password"));
  // Passes cfg, which still holds the extra key, rather than the loaded copy, so it is save itself
  // that has to drop it.
  config::save(cfg);
  EXPECT_EQ(read("config_v2.json").find("legacy_password"), std::string::npos);
  EXPECT_EQ(read("config_v2.backup.json").find("legacy_password"), std::string::npos);
}

TEST_F(ConfigTest, SchedulingChangesRaiseTheTaskRevision) {
  Json base = config::defaults();
  base["tasks_rev"] = 4;
  // With no file stored yet, the given revision 4 is kept as it is: nothing here differs from the
  // default schedule.
  config::save(base);
  ASSERT_EQ(config::load()["tasks_rev"], 4);

  Json quiet = config::load();
  quiet["notifications"] = false;
  quiet["uid"] = "2023123456";
  EXPECT_EQ(config::save(quiet)["tasks_rev"], 4);

  Json patrol = config::load();
  patrol["patrol_minutes"] = 60;
  // A changed patrol interval moves the revision from 4 to 5; the notification and uid changes
  // above left it at 4.
  EXPECT_EQ(config::save(patrol)["tasks_rev"], 5);
  EXPECT_EQ(config::load()["tasks_rev"], 5);

  Json carried = config::load();
  carried["patrol_minutes"] = 30;
  carried["tasks_rev"] = 9;
  // The step is added to the larger of the given and stored revisions: max(9, 5) + 1 = 10.
  EXPECT_EQ(config::save(carried)["tasks_rev"], 10);

  // A given revision below the stored one never lowers it.
  Json stale = config::load();
  stale["master"] = false;
  stale["tasks_rev"] = 1;
  // Here the stored revision wins: max(1, 10) + 1 = 11.
  EXPECT_EQ(config::save(stale)["tasks_rev"], 11);
}

TEST_F(ConfigTest, BackupIsMirroredOnlyWhenItDiffers) {
  Json cfg = config::defaults();
  config::save(cfg);
  // Same content, other layout and key order: counts as equal.
  Json reordered = Json::parse(read("config_v2.backup.json"));
  // Json keeps insertion order, so filling it backwards reverses the keys, and the plain dump()
  // drops the indentation. The bytes then differ from what save writes while the content is equal.
  Json flipped = Json::object();
  for (auto it = reordered.rbegin(); it != reordered.rend(); ++it) flipped[it.key()] = it.value();
  const std::string other_layout = flipped.dump();
  write(dir / "config_v2.backup.json", other_layout);
  write_main("{}");  // the main file is rewritten every time

  config::save(cfg);
  EXPECT_EQ(read("config_v2.json"), kDefaultFile);
  // Byte equality with the odd layout shows that the backup was not touched, which comparing
  // parsed content could not.
  EXPECT_EQ(read("config_v2.backup.json"), other_layout);

  cfg["show_gui"] = false;
  config::save(cfg);
  EXPECT_EQ(read("config_v2.backup.json"), read("config_v2.json"));
  EXPECT_NE(read("config_v2.backup.json").find("\"show_gui\": false"), std::string::npos);
}

TEST_F(ConfigTest, UnwritableBackupIsLoggedAndTheSaveSucceeds) {
  // A non-empty directory at the backup's path makes the write fail without relying on file
  // permissions, which a privileged test run could ignore.
  std::filesystem::create_directories(dir / "config_v2.backup.json" / "x");
  Json cfg = config::defaults();
  cfg["master"] = false;
  EXPECT_EQ(config::save(cfg)["master"], false);
  EXPECT_EQ(config::load()["master"], false);
  // Matches only up to the colon, so the wording of the error behind it is left open.
  EXPECT_EQ(logs.count("WARNING ronavi.core.config: config: 备份写盘失败(config_v2.backup.json): "), 1u)
      << (logs.lines().empty() ? "" : logs.lines()[0]);
}

TEST_F(ConfigTest, UnwritableMainFileRaisesAndKeepsNothing) {
  std::filesystem::create_directories(dir / "config_v2.json" / "x");
  EXPECT_ANY_THROW(config::save(config::defaults()));
  // The main file goes first and its failure ends the save, so a backup can never hold settings
  // the main file did not accept.
  EXPECT_FALSE(std::filesystem::exists(dir / "config_v2.backup.json"));
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST_F(ConfigTest, PatchRejectsInvalidValuesWithUserMessages) {
  struct Case {
    const char* key;
    Json value;
    const char* message;
  };
  const Case cases[] = {
      {"master", "yes", "master 应为开关值"},
      {"wake_login", 1, "wake_login 应为开关值"},
      {"trigger_time", "25:00", "时间格式应为 HH:MM(00:00–23:59)"},
      {"trigger_time", 700, "时间格式应为 HH:MM(00:00–23:59)"},
      {"login_retries", 2, "login_retries 只能取 1/3/5"},
      {"heartbeat_minutes", true, "heartbeat_minutes 只能取 5/10/15"},
      {"retry_seconds", 5.0, "retry_seconds 只能取 5/10/30"},
      {"patrol_minutes", "30", "patrol_minutes 只能取 15/30/60"},
      {"operator", "移动", "运营商只能选 校园用户/校园电信/校园联通/校园其他/中国移动/中国广电"},
      {"operator", nullptr, "运营商只能选 校园用户/校园电信/校园联通/校园其他/中国移动/中国广电"},
      {"wifi_fallback_ssid", "  ", "兜底网络需从扫描列表选择"},
      {"wifi_fallback_ssid", false, "兜底网络需从扫描列表选择"},
  };
  const Json cfg = config::defaults();
  for (const auto& c : cases) {
    try {
      // The inner pair starts with a string, so the braces build an object with one key, not an
      // array.
      config::apply_patch(cfg, Json{{c.key, c.value}});
      // Reached only if the patch was accepted. It records a failure without leaving the loop, so
      // the remaining rows still run.
      ADD_FAILURE() << c.key << " accepted " << c.value.dump();
    } catch (const config::ConfigError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST_F(ConfigTest, PatchAppliesBridgeFieldsOnlyAndAllOrNothing) {
  const Json cfg = config::defaults();
  Json out = config::apply_patch(cfg, Json{{"operator", "中国移动"},
                                           {"wifi_fallback_ssid", nullptr},
                                           {"patrol_minutes", 60},
                                           {"trigger_time", "06:45"}});
  EXPECT_EQ(out["operator"], "中国移动");
  EXPECT_EQ(out["patrol_minutes"], 60);
  EXPECT_EQ(out["trigger_time"], "06:45");
  EXPECT_EQ(config::apply_patch(cfg, Json{{"uid", "2023123456"}, {"url", "http://evil"}, {"tasks_rev", 99}}), cfg);
  EXPECT_EQ(config::apply_patch(cfg, nullptr), cfg);
  EXPECT_THROW(config::apply_patch(cfg, Json{{"show_gui", false}, {"master", "no"}}), config::ConfigError);
  EXPECT_THROW(config::apply_patch(cfg, Json::array({1})), config::ConfigError);
  EXPECT_FALSE(std::filesystem::exists(dir / "config_v2.json"));
}

TEST_F(ConfigTest, BridgeViewHasTheFifteenFieldsInOrder) {
  Json cfg = config::defaults();
  cfg["uid"] = "2023123456";
  Json b = config::to_bridge(cfg);
  std::vector<std::string> keys;
  for (auto it = b.begin(); it != b.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {
      "trigger_time",   "boot_login",     "heartbeat_minutes", "wifi_fallback_enabled", "wifi_fallback_ssid",
      "patrol_enabled", "patrol_minutes", "wake_login",        "vacation_silence",      "notifications",
      "show_gui",       "master",         "login_retries",     "retry_seconds",         "operator"};
  EXPECT_EQ(keys, expected);
}

TEST_F(ConfigTest, DeleteBackupToleratesAMissingFile) {
  // No backup exists yet, so this call passes simply by not throwing.
  config::delete_backup();
  config::save(config::defaults());
  ASSERT_TRUE(std::filesystem::exists(dir / "config_v2.backup.json"));
  config::delete_backup();
  EXPECT_FALSE(std::filesystem::exists(dir / "config_v2.backup.json"));
  EXPECT_TRUE(std::filesystem::exists(dir / "config_v2.json"));
}

}  // namespace

TEST(Config, OperatorOrTheDefault) {
  EXPECT_EQ(config::operator_of(Json{{"operator", "校园电信"}}), "校园电信");
  EXPECT_EQ(config::operator_of(Json{{"operator", ""}}), ronavi::drcom::DEFAULT_OPERATOR);
  EXPECT_EQ(config::operator_of(Json{{"operator", 3}}), ronavi::drcom::DEFAULT_OPERATOR);
}

TEST(Config, TypedReadKeepsDefaultsForWhatItCannotUse) {
  struct Case {
    Json cfg;
    bool master;
    std::string trigger_time, server_name;
    int login_retries;
    std::optional<std::string> ssid;
    std::uint64_t tasks_rev;
  };
  const Case cases[] = {
      {Json::object(), true, "07:00", "10.10.10.10", 3, std::nullopt, 0},
      {Json{{"master", false},
            {"trigger_time", "06:30"},
            {"server_name", "s"},
            {"login_retries", 5},
            {"wifi_fallback_ssid", "CMCC"},
            {"tasks_rev", 18446744073709551615ull}},
       false, "06:30", "s", 5, "CMCC", 18446744073709551615ull},
      // wrong types, empty required texts, out-of-range numbers
      {Json{{"master", 0},
            {"trigger_time", ""},
            {"server_name", 7},
            {"login_retries", 1e3},
            {"wifi_fallback_ssid", false},
            {"tasks_rev", -2}},
       true, "07:00", "10.10.10.10", 3, std::nullopt, 0},
      {Json{{"login_retries", 4294967296ll}}, true, "07:00", "10.10.10.10", 3, std::nullopt, 0},
      {Json::array(), true, "07:00", "10.10.10.10", 3, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    config::Config t = config::typed(c.cfg);
    EXPECT_EQ(t.master, c.master) << c.cfg.dump();
    EXPECT_EQ(t.trigger_time, c.trigger_time) << c.cfg.dump();
    EXPECT_EQ(t.server_name, c.server_name) << c.cfg.dump();
    EXPECT_EQ(t.login_retries, c.login_retries) << c.cfg.dump();
    EXPECT_EQ(t.wifi_fallback_ssid, c.ssid) << c.cfg.dump();
    EXPECT_EQ(t.tasks_rev, c.tasks_rev) << c.cfg.dump();
  }
}

TEST(Config, FileFormRoundTripsThroughTheStruct) {
  Json stored = config::defaults();
  stored["wifi_fallback_ssid"] = "  Campus ";
  stored["uid"] = "2023001";
  stored["tasks_rev"] = 41;
  EXPECT_EQ(ronavi::json::dump_pretty(Json(config::typed(stored))), ronavi::json::dump_pretty(stored));
}
