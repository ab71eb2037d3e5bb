#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/logstore.h"
#include "base/files.h"
#include "base/timeutil.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace logstore = ronavi::logstore;
namespace timeutil = ronavi::timeutil;
namespace files = ronavi::files;
using ronavi::Json;
using ronavi::test::FakeClock;
using ronavi::test::local_at;
using ronavi::test::LogCapture;
using ronavi::test::TempDataDir;

namespace {

class LogstoreTest : public ::testing::Test {
 protected:
  LogstoreTest() : clock(local_at(2026, 12, 31, 9, 30)) { logstore::set_clock(&clock); }
  // The store was given a pointer to the clock member, so it is cleared before the members are
  // destroyed.
  ~LogstoreTest() override { logstore::set_clock(nullptr); }

  std::filesystem::path day_path(const std::string& date) { return dir / ("logs/" + date + ".jsonl"); }
  void write_day(const std::string& date, const std::string& bytes) {
    std::filesystem::create_directories(dir / "logs");
    std::ofstream(day_path(date), std::ios::binary) << bytes;
  }
  // One entry of `level` on the day `back` days before today.
  void add(int back, const std::string& level, const std::string& text = "x") {
    timeutil::Date d = timeutil::add_days({2026, 12, 31}, -back);
    logstore::append(level, text, local_at(d.year, d.month, d.day, 8));
  }
  static std::vector<std::string> labels(const Json& groups) {
    std::vector<std::string> out;
    for (const auto& g : groups) out.push_back(g["label"]);
    return out;
  }

  TempDataDir dir;
  FakeClock clock;
};

TEST_F(LogstoreTest, AppendWritesOneCompactLinePerEntry) {
  Json e1 = logstore::append("ok", "已登录 · 2023…5678", local_at(2026, 8, 29, 7, 5, 9));
  Json e2 =
      logstore::append("fail", "登录被拒", local_at(2026, 8, 29, 7, 6, 0), Json{{"rej", "error2"}, {"http", 200}});
  Json e3 = logstore::append("note", "等待网络", local_at(2026, 8, 29, 23, 59, 59), Json::object());
  EXPECT_EQ(e1, (Json{{"ts", "07:05:09"}, {"level", "ok"}, {"text", "已登录 · 2023…5678"}}));
  EXPECT_EQ(e2["data"]["rej"], "error2");
  EXPECT_FALSE(e3.contains("data"));
  EXPECT_EQ(files::read(day_path("2026-08-29")).value_or(""),
            "{\"ts\": \"07:05:09\", \"level\": \"ok\", \"text\": \"已登录 · 2023…5678\"}\n"
            "{\"ts\": \"07:06:00\", \"level\": \"fail\", \"text\": \"登录被拒\", \"data\": {\"rej\": \"error2\", "
            "\"http\": 200}}\n"
            "{\"ts\": \"23:59:59\", \"level\": \"note\", \"text\": \"等待网络\"}\n");
  EXPECT_EQ(logstore::read_day("2026-08-29"), (std::vector<Json>{e1, e2, e3}));
}

TEST_F(LogstoreTest, AppendDefaultsToTheClockAndRejectsUnknownLevels) {
  clock.set(local_at(2026, 12, 31, 6, 1, 2));
  EXPECT_EQ(logstore::append("silent", "假期中")["ts"], "06:01:02");
  EXPECT_EQ(logstore::read_day("2026-12-31").size(), 1u);
  try {
    logstore::append("warn", "x");
    ADD_FAILURE() << "accepted an unknown level";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unknown level: warn");
  }
  // A refused level leaves the file as it was: the day still holds its one entry.
  EXPECT_EQ(logstore::read_day("2026-12-31").size(), 1u);
}

TEST_F(LogstoreTest, ReadDaySkipsBadLinesWithAWarning) {
  write_day("2026-12-30",
            "{\"ts\": \"07:00:00\", \"level\": \"ok\", \"text\": \"网络可达\"}\r\n"
            "   \n"
            "garbage isn't json\n"
            "[1, 2]\n"
            "\t{\"ts\": \"07:01:00\", \"level\": \"note\", \"text\": \"a\u2028b\"}  \n"
            "{\"ts\": \"07:02:00\", \"text\": \"it's cut\xE5\xB7");  // a write cut short
  LogCapture logs;
  auto entries = logstore::read_day("2026-12-30");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["text"], "网络可达");
  EXPECT_EQ(entries[1]["text"], "a\u2028b");  // only "\n" ends a line
  ASSERT_EQ(logs.lines().size(), 3u);
  EXPECT_EQ(logs.lines()[0], "WARNING ronavi.core.logstore: logstore: 跳过坏行 \"garbage isn't json\"");
  EXPECT_EQ(logs.lines()[1], "WARNING ronavi.core.logstore: logstore: 跳过坏行 '[1, 2]'");
  EXPECT_EQ(
      logs.lines()[2],
      "WARNING ronavi.core.logstore: logstore: 跳过坏行 '{\"ts\": \"07:02:00\", \"text\": \"it\\'s cut\uFFFD\uFFFD'");
  EXPECT_TRUE(logstore::read_day("2026-01-01").empty());
}

TEST_F(LogstoreTest, BadLineWarningShowsTheFirstSixtyCharacters) {
  std::string junk;
  for (int i = 0; i < 70; ++i) junk += "坏";
  write_day("2026-12-30", junk + "\n");
  LogCapture logs;
  EXPECT_TRUE(logstore::read_day("2026-12-30").empty());
  ASSERT_EQ(logs.lines().size(), 1u);
  // The limit counts characters, not bytes: each one here takes 3 bytes in UTF-8, so 60 characters
  // are the first 180 bytes.
  EXPECT_EQ(logs.lines()[0], "WARNING ronavi.core.logstore: logstore: 跳过坏行 '" + junk.substr(0, 60 * 3) + "'");
}

TEST_F(LogstoreTest, UnreadableDayIsLoggedAndEmpty) {
  // A folder in the place of the day file makes the read fail.
  std::filesystem::create_directories(day_path("2026-12-30"));
  LogCapture logs;
  EXPECT_TRUE(logstore::read_day("2026-12-30").empty());
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(logs.contains("WARNING ronavi.core.logstore: logstore: 读取 " + dir.str())) << logs.lines()[0];
  EXPECT_TRUE(logs.contains("2026-12-30.jsonl 失败: ")) << logs.lines()[0];
}

TEST_F(LogstoreTest, QueryLabelsNewestFirst) {
  add(0, "ok");
  add(1, "note");
  add(3, "fail");
  add(123, "ok");  // 2026-08-30, outside the default window
  Json groups = logstore::query();
  // Days without entries get no group, so 12-29 is absent between the last two.
  EXPECT_EQ(labels(groups), (std::vector<std::string>{"今天", "昨天 · 12月30日", "12月28日"}));
  EXPECT_EQ(groups[2]["entries"][0]["level"], "fail");
  EXPECT_EQ(logstore::day_label({2026, 8, 29}, {2026, 12, 31}), "8月29日");
  // Yesterday across a year boundary.
  EXPECT_EQ(logstore::day_label({2026, 12, 31}, {2027, 1, 1}), "昨天 · 12月31日");
}

TEST_F(LogstoreTest, QueryDaysIsConvertedAndClamped) {
  add(0, "ok");
  add(2, "ok");
  add(13, "ok");
  add(14, "ok");
  add(89, "ok");
  add(90, "ok");
  struct Case {
    Json days;
    size_t groups;
  };
  const Case cases[] = {
      {0, 1},   {-5, 1},    {1, 1},     {3, 2},       {2.9, 1},           {"3", 2}, {" 14 ", 3},
      {500, 5}, {"abc", 3}, {"2.5", 3}, {nullptr, 3}, {Json::array(), 3}, {14, 3},  {15, 4},
  };
  for (const auto& c : cases) EXPECT_EQ(logstore::query(c.days).size(), c.groups) << c.days.dump();
}

TEST_F(LogstoreTest, SilentDaysAndTheLevelFilter) {
  add(0, "note");
  add(0, "silent");
  add(1, "silent");
  add(1, "silent");
  add(2, "fail");
  add(2, "silent");
  Json all = logstore::query(7);
  // A day is labelled silent when the entries left after the level filter are all silent. Today
  // also has a note, so it gets the plain label here but the suffix under the silent filter below.
  // Days that the filter empties are dropped, and an unknown level filters nothing.
  EXPECT_EQ(labels(all), (std::vector<std::string>{"今天", "昨天 · 12月30日 · 假期静默", "12月29日"}));
  Json fails = logstore::query(7, "fail");
  EXPECT_EQ(labels(fails), (std::vector<std::string>{"12月29日"}));
  EXPECT_EQ(fails[0]["entries"].size(), 1u);
  EXPECT_EQ(labels(logstore::query(7, "silent")),
            (std::vector<std::string>{"今天 · 假期静默", "昨天 · 12月30日 · 假期静默", "12月29日 · 假期静默"}));
  EXPECT_EQ(logstore::query(7, "bogus"), all);
}

TEST_F(LogstoreTest, CleanupDeletesOnlyDayFilesBeforeTheCutoff) {
  for (const char* name :
       {"2026-10-01", "2026-10-02", "2026-12-31", "2025-01-01", "2026-13-01", "2026-02-30", "0000-01-01"})
    write_day(name, "");
  write_day("notes", "");
  std::ofstream(dir / "logs/2025-01-01.txt") << "";
  std::filesystem::create_directories(dir / "logs/2024-01-01.jsonl");  // a folder, never a day file
  EXPECT_EQ(logstore::cleanup_old(90, timeutil::Date{2026, 12, 31}), 2);
  for (const char* gone : {"2026-10-01", "2025-01-01"}) EXPECT_FALSE(std::filesystem::exists(day_path(gone))) << gone;
  for (const char* kept : {"2026-10-02", "2026-12-31", "2026-13-01", "2026-02-30", "0000-01-01", "notes", "2024-01-01"})
    EXPECT_TRUE(std::filesystem::exists(day_path(kept))) << kept;
  EXPECT_TRUE(std::filesystem::exists(dir / "logs/2025-01-01.txt"));
  // Today from the clock; nothing old is left.
  EXPECT_EQ(logstore::cleanup_old(), 0);
  EXPECT_EQ(logstore::cleanup_old(0), 1);  // 2026-10-02 .. 2026-12-30 are older than today
}

TEST_F(LogstoreTest, CleanupWithoutAFolderDeletesNothing) { EXPECT_EQ(logstore::cleanup_old(), 0); }

}  // namespace

namespace {

TEST(LogstoreAppend, UnwritableFolderRaises) {
  TempDataDir dir;
  std::ofstream(dir / "logs") << "a file where the folder belongs";
  // The time is passed in, as this test has no fixture to set the clock.
  EXPECT_ANY_THROW(logstore::append("ok", "x", 1790000000.0));
}

}  // namespace

namespace {

// A write cut short left today's file without its last line break: the
// next entry starts on a line of its own instead of being lost with it.
TEST_F(LogstoreTest, EntryAfterATornLineKeepsItsOwnLine) {
  write_day("2026-12-31", "{\"ts\":\"09:00:00\",\"level\":\"ok\",\"text\":\"a\"}\n{\"ts\":\"09:10");
  LogCapture cap;
  logstore::append("note", "after the tear");
  logstore::append("ok", "and one more");
  auto got = logstore::read_day("2026-12-31");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1]["text"], "after the tear");
  EXPECT_EQ(got[2]["text"], "and one more");
  // The torn piece is the one bad line, since the first append() put the missing line break before
  // its own entry.
  EXPECT_EQ(cap.count("跳过坏行"), 1u);
}

}  // namespace
