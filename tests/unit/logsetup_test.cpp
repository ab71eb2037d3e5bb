#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "core/logsetup.h"
#include "base/files.h"
#include "base/timeutil.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace ronavi {
namespace {

namespace fs = std::filesystem;
using test::TempDataDir;

std::string slurp(const fs::path& p) { return files::read(p).value_or(""); }

// A final line break adds no empty entry, so the size is the number of lines written.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The logger is given a pointer to this clock. The destructor body runs before the member is
// destroyed, so the pointer is cleared while the clock still exists.
struct ClockPin {
  test::FakeClock clock{1790000004.0};
  ClockPin() { logsetup::set_clock(&clock); }
  ~ClockPin() { logsetup::set_clock(nullptr); }
};

TEST(Logsetup, LineFormatAndTraceOnFollowingLines) {
  TempDataDir dir;
  ClockPin pin;
  logsetup::setup();
  Logger log{"ronavi.core.ensure"};
  log.info("ensure: trigger=calendar outcome=settled tries=1");
  log.warning("网络: 慢");
  log.exception("ensure: 反馈补发失败", "std::runtime_error: x\n  #0 f()+0x1");
  std::string ts = timeutil::datetime_str(pin.clock.now());
  EXPECT_EQ(slurp(dir / "ronavi.log"),
            ts + " [INFO] ronavi.core.ensure: ensure: trigger=calendar outcome=settled tries=1\n" +  //
                ts + " [WARNING] ronavi.core.ensure: 网络: 慢\n" +                                   //
                ts + " [ERROR] ronavi.core.ensure: ensure: 反馈补发失败\n" +                         //
                "std::runtime_error: x\n  #0 f()+0x1\n");
}

TEST(Logsetup, SetupTwiceWritesEachLineOnce) {
  TempDataDir dir;
  logsetup::setup();
  logsetup::setup();
  Logger{"ronavi.main"}.info("once");
  EXPECT_EQ(lines_of(slurp(dir / "ronavi.log")).size(), 1u);
}

TEST(Logsetup, NothingIsWrittenBeforeSetup) {
  TempDataDir dir;
  Logger{"ronavi.main"}.info("early");
  EXPECT_FALSE(fs::exists(dir / "ronavi.log"));
}

TEST(Logsetup, RotatesAtTheRealLimitThroughTheLogger) {
  TempDataDir dir;
  logsetup::setup();
  Logger log{"ronavi.core.test"};
  std::string filler(10000, 'x');
  for (int i = 0; i < 60; ++i) log.info(filler);  // ~600 KB
  auto first = fs::file_size(dir / "ronavi.log.1");
  EXPECT_LT(first, static_cast<std::uintmax_t>(logging::MAX_BYTES));
  EXPECT_GT(first, static_cast<std::uintmax_t>(logging::MAX_BYTES - 10100));
  EXPECT_EQ(lines_of(slurp(dir / "ronavi.log.1")).size() + lines_of(slurp(dir / "ronavi.log")).size(), 60u);
}

// Size before the line + the line: reaching the limit rotates, one byte
// less does not; an empty file never rotates, however long the line.
TEST(RotatingFile, RotationBoundary) {
  struct Case {
    size_t existing, line;
    bool rotates;
  } cases[] = {{60, 40, true}, {60, 39, false}, {99, 1, true}, {0, 500, false}};
  for (const auto& c : cases) {
    TempDataDir dir;
    std::string path = files::u8string(dir / "r.log");
    logging::RotatingFile f(path, 100);
    if (c.existing) {
      ASSERT_TRUE(f.append(std::string(c.existing - 1, 'a') + "\n"));
    }
    ASSERT_TRUE(f.append(std::string(c.line - 1, 'b') + "\n"));
    EXPECT_EQ(fs::exists(dir / "r.log.1"), c.rotates) << c.existing << "+" << c.line;
    EXPECT_EQ(fs::file_size(dir / "r.log"), c.rotates ? c.line : c.existing + c.line);
  }
}

TEST(RotatingFile, KeepsThreePredecessorsAndDropsTheOldest) {
  TempDataDir dir;
  std::string path = files::u8string(dir / "r.log");
  logging::RotatingFile f(path, 10);
  for (char c : std::string("abcde")) ASSERT_TRUE(f.append(std::string(9, c) + "\n"));
  EXPECT_EQ(slurp(dir / "r.log"), "eeeeeeeee\n");
  EXPECT_EQ(slurp(dir / "r.log.1"), "ddddddddd\n");
  EXPECT_EQ(slurp(dir / "r.log.3"), "bbbbbbbbb\n");
  EXPECT_FALSE(fs::exists(dir / "r.log.4"));
  int files_left = 0;
  for (auto& e : fs::directory_iterator(dir.path())) files_left += e.is_regular_file();
  EXPECT_EQ(files_left, 4);  // no leftover of the dropped file
}

TEST(RotatingFile, FollowsARotationMadeByAnotherHandle) {
  TempDataDir dir;
  std::string path = files::u8string(dir / "r.log");
  logging::RotatingFile a(path, 1000), b(path, 100);
  ASSERT_TRUE(a.append("a1\n"));
  ASSERT_TRUE(b.append(std::string(96, 'b') + "\n"));  // reaches b's limit: b rotates
  ASSERT_TRUE(a.append("a2\n"));
  EXPECT_EQ(slurp(dir / "r.log.1"), "a1\n");
  EXPECT_EQ(slurp(dir / "r.log"), std::string(96, 'b') + "\na2\n");
}

// Two writers with handles of their own hammer one path across several
// rotations: every line arrives once, whole, in each writer's order, and
// no file reaches the limit.
TEST(RotatingFile, TwoWritersAcrossRotationsLoseNothing) {
  TempDataDir dir;
  std::string path = files::u8string(dir / "r.log");
  constexpr long long kMax = 2048;
  constexpr int kLines = 38;  // 2 x 38 x 100 bytes: 3 rotations, .3 never dropped
  auto writer = [&](char who) {
    logging::RotatingFile f(path, kMax);
    for (int i = 0; i < kLines; ++i) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "writer %c line %05d ", who, i);
      f.append(std::string(buf) + std::string(99 - std::strlen(buf), '.') + "\n");
    }
  };
  std::thread t1(writer, 'A'), t2(writer, 'B');
  t1.join();
  t2.join();

  std::map<char, int> next{{'A', 0}, {'B', 0}};
  std::regex shape("writer ([AB]) line (\\d{5}) \\.{79}");
  for (const char* suffix : {".3", ".2", ".1", ""}) {
    fs::path p = files::u8path(path + suffix);
    ASSERT_TRUE(fs::exists(p)) << suffix;
    EXPECT_LT(static_cast<long long>(fs::file_size(p)), kMax) << suffix;
    for (const auto& l : lines_of(slurp(p))) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, shape)) << "split or mixed line: " << l;
      char who = m[1].str()[0];
      EXPECT_EQ(std::stoi(m[2].str()), next[who]) << "lost, duplicated or out of order in " << suffix;
      next[who] = std::stoi(m[2].str()) + 1;
    }
  }
  EXPECT_EQ(next['A'], kLines);
  EXPECT_EQ(next['B'], kLines);
}

}  // namespace
}  // namespace ronavi
