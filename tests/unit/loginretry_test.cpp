#include "core/loginretry.h"

#include <gtest/gtest.h>

#include <deque>

#include "core/config.h"
#include "support/fake_clock.h"

using namespace ronavi;
using drcom::LoginResult;
using loginretry::RetryHooks;

namespace {

LoginResult ok() { return {drcom::Verdict::success, "", Json::object({{"result", 1}}), 200, std::nullopt}; }
LoginResult down() { return drcom::unreachable_result(); }
LoginResult wrong() {
  return {drcom::Verdict::rejected, "userid error2", Json::object({{"result", 0}}), 200, std::nullopt};
}
LoginResult throttled(std::optional<long long> w, std::string msg = "请稍后再试") {
  return {drcom::Verdict::rejected, std::move(msg), Json::object({{"result", 0}}), 200, w};
}

// Plays verdicts in order and records what the loop reported.
struct Script {
  std::deque<LoginResult> verdicts;
  int calls = 0;
  std::vector<std::string> events;
  loginretry::LoginAction action() {
    return [this] {
      ++calls;
      events.push_back("login");
      LoginResult r = verdicts.front();
      if (verdicts.size() > 1) verdicts.pop_front();
      return r;
    };
  }
  RetryHooks hooks() {
    RetryHooks h;
    h.on_attempt = [this](int a, int b) { events.push_back("attempt " + std::to_string(a) + "/" + std::to_string(b)); };
    h.on_throttled = [this](int w, int a, int b) {
      events.push_back("throttled " + std::to_string(w) + " " + std::to_string(a) + "/" + std::to_string(b));
    };
    h.on_retrying = [this](int a, int b) {
      events.push_back("retrying " + std::to_string(a) + "/" + std::to_string(b));
    };
    return h;
  }
};

}  // namespace

// A missing or zero wait falls back to 30 seconds. Other values are held to 1..30, so 45 becomes
// 30 and -4 becomes 1.
TEST(ThrottleWait, Rule) {
  struct Case {
    std::optional<long long> waitsec;
    int want;
  } cases[] = {{std::nullopt, 30}, {0, 30}, {1, 1}, {12, 12}, {30, 30}, {45, 30}, {300, 30}, {-4, 1}};
  for (const auto& c : cases) EXPECT_EQ(loginretry::throttle_wait(c.waitsec), c.want);
}

TEST(RetryLoop, Budgeted) {
  struct Case {
    const char* name;
    std::vector<LoginResult> verdicts;
    int budget;
    bool stop_on_rejected;
    const char* result;
    int attempts;
    std::vector<double> sleeps;
    std::vector<std::string> events;
  } cases[] = {
      {"all unreachable",
       {down()},
       3,
       false,
       "unreachable",
       3,
       {7, 7},
       {"attempt 1/3", "login", "retrying 1/3", "attempt 2/3", "login", "retrying 2/3", "attempt 3/3", "login"}},
      {"throttled then success",
       {throttled(45), ok()},
       3,
       false,
       "success",
       2,
       {30},
       {"attempt 1/3", "login", "throttled 30 1/3", "attempt 2/3", "login"}},
      {"budget 1 throttled",
       {throttled(12)},
       1,
       false,
       "rejected",
       1,
       {12},
       {"attempt 1/1", "login", "throttled 12 1/1"}},
      {"stop on rejected, even throttled", {throttled(5)}, 3, true, "rejected", 1, {}, {"attempt 1/3", "login"}},
      {"stop does not apply to unreachable",
       {down(), ok()},
       3,
       true,
       "success",
       2,
       {7},
       {"attempt 1/3", "login", "retrying 1/3", "attempt 2/3", "login"}},
      {"hint without digits",
       {throttled(1), ok()},
       2,
       false,
       "success",
       2,
       {1},
       {"attempt 1/2", "login", "throttled 1 1/2", "attempt 2/2", "login"}},
      {"waitsec 300",
       {throttled(300), wrong()},
       2,
       false,
       "rejected",
       2,
       {30},
       {"attempt 1/2", "login", "throttled 30 1/2", "attempt 2/2", "login"}},
      {"throttle text without waitsec field",
       {throttled(std::nullopt, "too fast"), ok()},
       2,
       false,
       "success",
       2,
       {30},
       {"attempt 1/2", "login", "throttled 30 1/2", "attempt 2/2", "login"}},
      {"wrong password retried",
       {wrong()},
       2,
       false,
       "rejected",
       2,
       {7},
       {"attempt 1/2", "login", "retrying 1/2", "attempt 2/2", "login"}},
      {"budget 0 means one", {ok()}, 0, false, "success", 1, {}, {"attempt 1/1", "login"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.verdicts.assign(c.verdicts.begin(), c.verdicts.end());
    auto hooks = s.hooks();
    int asked = 0;
    if (c.stop_on_rejected)
      hooks.stop_on_rejected = [&] {
        ++asked;
        return true;
      };
    test::FakeSleeper sleeper;
    auto out = loginretry::login_retry_loop(sleeper, s.action(), c.budget, 7, hooks);
    EXPECT_STREQ(drcom::to_text(out.verdict.result), c.result);
    EXPECT_EQ(out.attempts, c.attempts);
    EXPECT_EQ(s.calls, c.attempts);
    EXPECT_EQ(sleeper.sleeps, c.sleeps);
    EXPECT_EQ(s.events, c.events);
  }
}

TEST(RetryLoop, WithoutHooks) {
  Script s;
  s.verdicts = {down(), down(), ok()};
  test::FakeSleeper sleeper;
  auto out = loginretry::login_retry_loop(sleeper, s.action(), 5, 30, {});
  EXPECT_EQ(out.attempts, 3);
  EXPECT_EQ(sleeper.sleeps, (std::vector<double>{30, 30}));
  EXPECT_EQ(
      json::dump_compact(out.to_json()),
      R"({"verdict": {"result": "success", "msg": "", "payload": {"result": 1}, "http": 200, "waitsec": null}, "attempts": 3})");
}

TEST(ThrottleMakeup, SingleShot) {
  struct Case {
    const char* name;
    std::vector<LoginResult> verdicts;
    const char* result;
    int attempts;
    std::vector<double> sleeps;
  } cases[] = {
      {"always throttled", {throttled(3), throttled(4), throttled(5)}, "rejected", 3, {3, 4}},
      {"unreachable once", {down()}, "unreachable", 1, {}},
      {"throttled then success", {throttled(45), ok()}, "success", 2, {30}},
      {"wrong password not retried", {wrong()}, "rejected", 1, {}},
      {"unreachable with a wait hint",
       {LoginResult{drcom::Verdict::unreachable, "请稍候", nullptr, std::nullopt, std::nullopt}, ok()},
       "success",
       2,
       {30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.verdicts.assign(c.verdicts.begin(), c.verdicts.end());
    test::FakeSleeper sleeper;
    std::vector<int> waits;
    auto out = loginretry::login_once_with_throttle_makeup(
        sleeper, s.action(), [&](int w) { waits.push_back(w); }, 2);
    EXPECT_STREQ(drcom::to_text(out.verdict.result), c.result);
    EXPECT_EQ(out.attempts, c.attempts);
    EXPECT_EQ(sleeper.sleeps, c.sleeps);
    EXPECT_EQ(waits.size(), c.sleeps.size());
  }
  // The last throttled verdict comes back as it was: never a success.
  Script s;
  s.verdicts = {throttled(9, "请等待 9 秒")};
  test::FakeSleeper sleeper;
  auto out = loginretry::login_once_with_throttle_makeup(sleeper, s.action(), {}, 2);
  EXPECT_EQ(out.verdict.msg, "请等待 9 秒");
  EXPECT_EQ(out.verdict.waitsec, 9);
}

TEST(RetryBudget, FromTheConfigurationWithItsDefaults) {
  struct Case {
    Json cfg;
    int attempts, interval;
  };
  const Case cases[] = {
      {Json{{"login_retries", 5}, {"retry_seconds", 30}}, 5, 30},
      {Json::object(), 3, 5},                                         // the configuration's defaults
      {Json{{"login_retries", "5"}, {"retry_seconds", 10.0}}, 3, 5},  // not whole numbers
      {Json{{"login_retries", 0}}, 1, 5},                             // always one attempt
      {Json(), 3, 5},
  };
  for (const auto& c : cases) {
    auto b = loginretry::retry_budget(c.cfg);
    EXPECT_EQ(b.attempts, c.attempts) << c.cfg.dump();
    EXPECT_EQ(b.interval, c.interval) << c.cfg.dump();
  }
}
