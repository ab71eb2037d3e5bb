// The real process runner, driven against a small child program of ours
// (tests/child) so the same tests run natively and under Wine.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/process_cmdline.h"

namespace fs = std::filesystem;
using ronavi::platform::build_command_line;
using ronavi::platform::quote_windows_arg;
using ronavi::platform::system_process_runner;

namespace {

// Looks for the child next to the running test program, so the two must be put in the same
// directory. The working directory plays no part.
std::string child() {
  fs::path dir = fs::path(ronavi::platform::executable_path()).parent_path();
#ifdef _WIN32
  return (dir / "ronavi_test_child.exe").string();
#else
  return (dir / "ronavi_test_child").string();
#endif
}

}  // namespace

// The child writes the same text whatever its exit code, which shows that output is captured on
// failure too. A run counts as ok only with exit code 0.
TEST(ProcessRunner, OutputsAndExitCode) {
  for (int code : {0, 3}) {
    auto r = system_process_runner().run({child(), "exit", std::to_string(code)}, 20);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, code);
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(r.err, "err");
    EXPECT_EQ(r.ok(), code == 0);
  }
}

TEST(ProcessRunner, FeedsLargeInputWhileDrainingOutput) {
  // Larger than any pipe buffer both ways: a runner that writes all input
  // before reading would deadlock here.
  std::string input;
  // Adds up to 538890 bytes: 6 for the fixed characters of each of the 50000 lines, plus 238890
  // digits.
  for (int i = 0; i < 50000; ++i) input += "line " + std::to_string(i) + "\n";
  auto r = system_process_runner().run({child(), "cat"}, 20, input);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out, input);
}

TEST(ProcessRunner, KillsAtTheTimeLimit) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = system_process_runner().run({child(), "sleep", "30"}, 0.5);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  // The child would sleep for 30, so a run that ends within 10 must have been cut short. The gap
  // above the limit of 0.5 leaves room for a slow machine.
  EXPECT_LT(took, 10.0);
}

TEST(ProcessRunner, MissingProgramIsNotStarted) {
  auto r = system_process_runner().run({"ronavi-no-such-program-xyz"}, 5);
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.ok());
  // An empty argument list has no program to start and is reported the same way as a missing one.
  EXPECT_FALSE(system_process_runner().run({}, 5).started);
}

TEST(ProcessRunner, ArgumentsArriveIntact) {
  std::vector<std::string> args = {"plain", "two words", "",          "say \"hi\"",  "trail\\",   "a\\\\b",
                                   "\\\"",  "x\\\\\" y", "中文 参数", "--a=1 --b=2", "tab\there", "&|<>^%PATH%"};
  std::vector<std::string> argv = {child(), "args"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = system_process_runner().run(argv, 20);
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(ronavi::Json::parse(r.out), ronavi::Json(args));
}

TEST(ProcessRunner, EnvironmentAdditions) {
  auto r = system_process_runner().run({child(), "env", "RONAVI_PT_VAR"}, 20, {}, {{"RONAVI_PT_VAR", "值 1"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out, "值 1");
  // The addition is for the child only.
  EXPECT_FALSE(ronavi::platform::env_get("RONAVI_PT_VAR").has_value());
}

TEST(ProcessRunner, DetachedChildRunsOnItsOwn) {
  fs::path mark = fs::path(ronavi::platform::temp_dir()) /
                  ("ronavi-pt-" + std::to_string(ronavi::platform::process_id()) + ".mark");
  // A file left from an earlier run would make the test pass without the child doing anything.
  fs::remove(mark);
  ASSERT_TRUE(system_process_runner().spawn_detached({child(), "touch", mark.string()}));
  // The runner does not wait for a detached child, so the file is polled for, up to 100 times 50
  // ms, or 5 seconds.
  for (int i = 0; i < 100 && !fs::exists(mark); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs::exists(mark));
  fs::remove(mark);
  EXPECT_FALSE(system_process_runner().spawn_detached({"ronavi-no-such-program-xyz"}));
}

TEST(WindowsCommandLine, Quoting) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"trail\\", "trail\\"},
      {"trail sp\\", "\"trail sp\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"c:\\dir\\file", "c:\\dir\\file"},
  };
  // Backslashes are doubled only in front of a quote. In a\"b the backslash becomes two and the
  // quote gets one more, making three. A trailing backslash is doubled only if the argument is
  // quoted, since the closing quote then follows it.
  for (const auto& c : cases) EXPECT_EQ(quote_windows_arg(c.in), c.out) << c.in;
}

// The program name is held to stricter rules than the arguments: it may not be empty or contain a
// quote. A zero byte in an argument is refused too, as it would end the command line early.
TEST(WindowsCommandLine, ProgramNameRules) {
  EXPECT_EQ(build_command_line({"C:\\Program Files\\x.exe", "a b"}).value(), "\"C:\\Program Files\\x.exe\" \"a b\"");
  EXPECT_EQ(build_command_line({"netsh", "wlan", "show"}).value(), "netsh wlan show");
  EXPECT_FALSE(build_command_line({}).has_value());
  EXPECT_FALSE(build_command_line({""}).has_value());
  EXPECT_FALSE(build_command_line({"evil\" & calc"}).has_value());
  EXPECT_FALSE(build_command_line({"x", std::string("a\0b", 3)}).has_value());
}
