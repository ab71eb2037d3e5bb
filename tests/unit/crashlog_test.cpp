/*
 * Covers crash records from the thrown error to the JSON read back: how a trace is built, masked,
 * cut and stored under the crashes folder, and how recent() returns the newest first. Tests that
 * write records go through CrashDir, except the death test, which shares one directory between
 * parent and child process. The clock and the installed process name are global to crashlog, so
 * CrashDir sets both and resets them afterwards. The trace-format tests need no folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>

#include "core/crashlog.h"
#include "base/files.h"
#include "base/timeutil.h"
#include "base/utf8.h"
#include "platform/env.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace ronavi::crashtest {
// Outside the anonymous namespace, so the stack names it.
[[noreturn]] void throw_uncaught() { throw std::runtime_error("escaped 13800138000"); }
// Being volatile, the additions cannot be optimised away. A tail call would replace the caller's
// frame, and the search for thrower_one in the stack would fail.
volatile int g_after = 0;  // work after each call: no tail calls
// Kept out of line so that each function has a frame of its own; the tests expect this one on top
// and thrower_one further down.
[[gnu::noinline]] void thrower_three() { throw std::runtime_error("deep"); }
[[gnu::noinline]] void thrower_two() {
  thrower_three();
  g_after = g_after + 1;
}
[[gnu::noinline]] void thrower_one() {
  thrower_two();
  g_after = g_after + 1;
}
}  // namespace ronavi::crashtest

namespace ronavi {
namespace {

namespace fs = std::filesystem;
using test::TempDataDir;

struct CrashDir {
  TempDataDir dir;
  // Time stands still until a test advances it, so the stamp in a file name can be computed in
  // advance.
  test::FakeClock clock{1790000000.0};
  CrashDir() {
    crashlog::set_clock(&clock);
    crashlog::install("ensure");
  }
  ~CrashDir() {
    // The destructor body runs before the members are destroyed, so crashlog lets go of the clock
    // while it still exists.
    crashlog::set_clock(nullptr);
    crashlog::install("gui");
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // With an error code, a missing folder yields an empty range instead of an exception.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir / "crashes", ec)) out.push_back(files::u8string(e.path().filename()));
    // Directory order is unspecified. Names carry the time stamp up front, so sorting puts the
    // oldest record first.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The last eight characters are three digits and ".json": a name ending in "-042.json" gives 42.
int seq_of(const std::string& name) { return std::stoi(name.substr(name.size() - 8, 3)); }

TEST(Crashlog, RecordNameAndExactContent) {
  CrashDir c;
  std::string path = crashlog::record(std::runtime_error("登录失败 uid=202312345678"));
  ASSERT_FALSE(path.empty());
  std::string stamp = timeutil::format(c.clock.now(), "%Y%m%d-%H%M%S");
  std::string name = files::u8string(files::u8path(path).filename());
  std::regex shape("crash-" + stamp + "-" + std::to_string(platform::process_id()) + "-\\d{3}\\.json");
  EXPECT_TRUE(std::regex_match(name, shape)) << name;

  std::string text = files::read(files::u8path(path)).value();
  // The 12-digit number keeps its first and last four digits: 202312345678 becomes 2023…5678. The
  // doubled backslash stands for the two characters \n as JSON stores them.
  std::string head = "{\"ts\": \"" + timeutil::format(c.clock.now(), "%m-%d %H:%M:%S") +
                     "\", \"proc\": \"ensure\", \"trace\": \"std::runtime_error: 登录失败 uid=2023…5678\\n";
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(text.back(), '}');  // one line, no trailing newline
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find("202312345678"), std::string::npos);
  auto rec = json::parse(text).value();
  // Parsing has turned the escaped \n into real line breaks, so this search uses them.
  EXPECT_NE(rec["trace"].get<std::string>().find("Stack (most recent call first):\n  "), std::string::npos);
}

TEST(Crashlog, TwoRecordsInOneSecondGetConsecutiveNumbers) {
  CrashDir c;
  crashlog::record(std::logic_error("a"));
  crashlog::record(std::logic_error("b"));
  auto n = c.names();
  ASSERT_EQ(n.size(), 2u);
  // Compares the numbers with each other, not with a fixed start, since earlier records in the
  // same process may have advanced the counter.
  EXPECT_EQ(seq_of(n[1]), seq_of(n[0]) + 1);
  EXPECT_EQ(n[0].substr(0, n[0].size() - 8), n[1].substr(0, n[1].size() - 8));
}

TEST(Crashlog, KeepsTheNewestTen) {
  CrashDir c;
  std::string first;
  for (int i = 0; i < 11; ++i) {
    std::string p = crashlog::record_trace("error " + std::to_string(i));
    if (i == 0) first = files::u8string(files::u8path(p).filename());
    // One second apart, so exactly one record is the oldest: of "error 0" to "error 10", only the
    // first has to go.
    c.clock.advance(1);
  }
  auto n = c.names();
  ASSERT_EQ(n.size(), 10u);
  EXPECT_EQ(std::find(n.begin(), n.end(), first), n.end());
  EXPECT_EQ(crashlog::recent(1)[0]["trace"], "error 10");
}

TEST(Crashlog, LongTraceKeepsItsEnd) {
  CrashDir c;
  std::string trace;
  for (int i = 0; i < 17000; ++i) trace += "栈";
  trace += "RuntimeError: 末尾";
  crashlog::record_trace(trace);
  std::string kept = crashlog::recent(1).at(0)["trace"];
  // The limit counts characters, not bytes: 17000 three-byte characters and a 16-character tail go
  // in. The cut falls at the front because the error text stands at the end.
  EXPECT_EQ(utf8::length(kept), crashlog::TRACE_MAX);
  EXPECT_TRUE(kept.ends_with("RuntimeError: 末尾"));
}

TEST(Crashlog, AccountNumberCutByTheLimitIsStillMasked) {
  CrashDir c;
  // Without scrubbing first, the cut would leave "45678901234" readable.
  std::string trace = "x12345678901234" + std::string(crashlog::TRACE_MAX - 11, 'y');
  crashlog::record_trace(trace);
  std::string kept = crashlog::recent(1).at(0)["trace"];
  // The trace is 1 + 14 + (TRACE_MAX - 11) characters, four over the limit, so cutting first would
  // drop "x123" and leave 11 digits. Masking the full number first removes the digits after 1234.
  EXPECT_EQ(kept.find("5678901"), std::string::npos);
}

TEST(Crashlog, RecentSkipsCorruptAndMissing) {
  CrashDir c;
  EXPECT_TRUE(crashlog::recent(3).empty());  // no folder yet
  for (int i = 0; i < 3; ++i) {
    crashlog::record_trace("t" + std::to_string(i));
    c.clock.advance(1);
  }
  auto n = c.names();
  // names() is sorted oldest first, so this spoils t2, the newest record.
  files::atomic_write(c.dir / "crashes" / n.back(), "{not json", "crash");
  auto got = crashlog::recent(3);
  ASSERT_EQ(got.size(), 2u);  // not replaced by an older one
  EXPECT_EQ(got[0]["trace"], "t1");
  EXPECT_EQ(got[1]["trace"], "t0");
  // Only the newest file is considered for a count of one, and it is the broken one.
  EXPECT_EQ(crashlog::recent(1).size(), 0u);
}

TEST(Crashlog, TraceNamesKindMessageAndNestedCause) {
  try {
    try {
      throw std::out_of_range("index 7");
    } catch (...) {
      // Has to be called inside the handler: it attaches the exception being handled as the cause.
      std::throw_with_nested(std::runtime_error("load failed"));
    }
  } catch (const std::exception& e) {
    std::string t = crashlog::format_trace(e);
    EXPECT_EQ(t.rfind("std::runtime_error: load failed\n", 0), 0u) << t;
    EXPECT_NE(t.find("caused by: std::out_of_range: index 7\n"), std::string::npos) << t;
  }
  // Outside a handler there is no current exception, hence an empty string.
  EXPECT_EQ(crashlog::format_current(), "");
}

// The first frame of a trace: the line after the stack heading.
std::string first_frame(const std::string& t) {
  auto at = t.find("Stack (most recent call first):\n  ");
  if (at == std::string::npos) return {};
  // Skips the heading to the two-space indent of the first frame. If no line break follows, the
  // length is huge and substr stops at the end of the text.
  at = t.find("  ", at) + 2;
  return t.substr(at, t.find('\n', at) - at);
}

// A handler far from the fault (and one that rethrows on the way) still
// logs where the error was thrown.
TEST(Crashlog, TraceStartsAtTheThrowerNotTheHandler) {
  std::string by_ref, by_current, rethrown;
  try {
    crashtest::thrower_one();
  } catch (const std::exception& e) {
    by_ref = crashlog::format_trace(e);
    by_current = crashlog::format_current();
  }
  try {
    try {
      crashtest::thrower_one();
    } catch (...) {
      // Rethrows the same exception object; the recorded site must remain the original throw.
      throw;
    }
  } catch (const std::exception& e) {
    rethrown = crashlog::format_trace(e);
  }
  for (const std::string* t : {&by_ref, &by_current, &rethrown}) {
    EXPECT_EQ(t->rfind("std::runtime_error: deep\n", 0), 0u) << *t;
    EXPECT_EQ(first_frame(*t), first_frame(by_ref)) << *t;
#ifndef _WIN32
    EXPECT_NE(first_frame(*t).find("ronavi::crashtest::thrower_three()"), std::string::npos) << *t;
    EXPECT_NE(t->find("ronavi::crashtest::thrower_one()"), std::string::npos) << *t;
    EXPECT_EQ(t->find("ronavi::crashlog::format_trace"), std::string::npos) << *t;
#endif
  }
  // Three traces without a stack would all yield an empty first frame and compare equal, so this
  // rules that case out.
  EXPECT_FALSE(first_frame(by_ref).empty()) << by_ref;
}

// An error thrown elsewhere (here: another thread) has no recorded site;
// the handler's own stack stands in.
TEST(Crashlog, TraceOfAnErrorFromAnotherThreadIsTheHandlersStack) {
  std::exception_ptr ep;
  std::thread([&] {
    try {
      crashtest::thrower_one();
    } catch (...) {
      // The pointer keeps the exception alive after the thread ends, and the join makes it visible
      // here before it is rethrown.
      ep = std::current_exception();
    }
  }).join();
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    std::string t = crashlog::format_trace(e);
    EXPECT_EQ(t.rfind("std::runtime_error: deep\n", 0), 0u) << t;
#ifndef _WIN32
    EXPECT_NE(t.find("ronavi::crashlog::format_trace"), std::string::npos) << t;
    EXPECT_EQ(t.find("thrower_three"), std::string::npos) << t;
#endif
  }
}

TEST(Crashlog, ThreadErrorIsRecordedAndTheProcessGoesOn) {
  CrashDir c;
  std::thread t = crashlog::spawn("watcher", [] { throw std::runtime_error("watcher died"); });
  t.join();
  // This entry gets no name, unlike the one from spawn. Without the wrapper, an exception leaving
  // a thread function would terminate the process.
  std::thread u(crashlog::thread_entry([] { throw std::invalid_argument("bad"); }));
  u.join();
  auto got = crashlog::recent(2);
  ASSERT_EQ(got.size(), 2u);
  // Both records fall in the same fake second, so the traces are searched together and their order
  // does not matter.
  std::string all = got[0]["trace"].get<std::string>() + got[1]["trace"].get<std::string>();
  EXPECT_NE(all.find("Thread watcher\nstd::runtime_error: watcher died"), std::string::npos);
  EXPECT_NE(all.find("std::invalid_argument: bad"), std::string::npos);
  EXPECT_EQ(got[0]["proc"], "ensure");
}

TEST(CrashlogDeathTest, UncaughtErrorIsRecordedPrintedAndExitsOne) {
  // In this style the child starts the test program afresh, with only this test selected.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this body again from the start: it finds the parent's
  // data directory in the environment instead of making its own.
  std::optional<TempDataDir> own;
  if (auto d = platform::env_get("RONAVI_TEST_DEATH_DIR"); d && !d->empty()) {
    platform::env_set("RONAVI_DATA_DIR", *d);
  } else {
    // Only the parent owns a directory; the child leaves the optional empty and so does not delete
    // the shared one on its way out.
    own.emplace();
    platform::env_set("RONAVI_TEST_DEATH_DIR", own->str());
  }
  // The death-test statement itself runs under a catch-all; a thread of
  // its own lets the error go uncaught for real.
  EXPECT_EXIT(
      {
        crashlog::install("ensure");
        std::thread(crashtest::throw_uncaught).join();
      },
      ::testing::ExitedWithCode(1), "std::runtime_error: escaped 1380…8000");
  // Left set, the variable would make a repeated run in this process take itself for the child and
  // use a directory that is gone.
  platform::env_unset("RONAVI_TEST_DEATH_DIR");
  auto got = crashlog::recent(1);
  ASSERT_EQ(got.size(), 1u);
  std::string t = got[0]["trace"];
  EXPECT_EQ(t.rfind("std::runtime_error: escaped 1380…8000\n", 0), 0u) << t;
#ifndef _WIN32
  // Recorded before unwinding: the stack still shows the thrower.
  EXPECT_NE(t.find("throw_uncaught"), std::string::npos) << t;
#endif
}

}  // namespace
}  // namespace ronavi
