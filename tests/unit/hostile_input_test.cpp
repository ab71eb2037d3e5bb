// Portal answers and files written by someone else: deep nesting, huge
// bodies, echoed secrets, odd digits and corrupt numbers.

#include <gtest/gtest.h>

#include <chrono>
#include <climits>

#include "core/detect.h"
#include "base/url.h"
#include "core/drcom.h"
#include "base/json.h"
#include "base/pyrepr.h"
#include "base/utf8.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/scripted_http.h"
#include "support/test_ports.h"

using namespace ronavi;
using platform::HttpError;
using test::answer;
using test::ScriptedHttp;

namespace {

const char* BASE = "http://10.0.0.1";

// Wraps the leaf in that many arrays: nested(2) gives [[1]].
std::string nested(size_t depth, const std::string& leaf = "1") {
  return std::string(depth, '[') + leaf + std::string(depth, ']');
}

// Uses the steady clock, so a change of the system time during the run cannot distort the result.
double seconds_of(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

TEST(JsonDepth, BoundAtSixtyFour) {
  EXPECT_TRUE(json::parse(nested(64)));
  EXPECT_FALSE(json::parse(nested(65)));
  // The object is a level too: 1 + 64 makes 65, one more than allowed.
  EXPECT_FALSE(json::parse("{\"a\":" + nested(64) + "}"));
  // Brackets inside strings are text, escaped quotes included.
  EXPECT_TRUE(json::parse("[\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"]"));
  // About 160 KB of nesting: refused without touching the stack.
  EXPECT_FALSE(json::parse("{\"a\":" + nested(80000) + "}"));
  // Same bound as parse(), but reported by an exception instead of an empty result.
  EXPECT_THROW(json::parse_or_throw(nested(100)), std::invalid_argument);
  EXPECT_EQ(json::parse_or_throw("[1]"), Json::array({1}));
}

TEST(JsonDepth, WritersAndReprStayBounded) {
  // Builds 100000 levels directly, since the parser would refuse such a text. Each round moves the
  // value into a new array; copying it would repeat all the earlier levels every time.
  Json deep = 1;
  for (int i = 0; i < 100000; ++i) {
    Json wrap = Json::array();
    wrap.push_back(std::move(deep));
    deep = std::move(wrap);
  }
  EXPECT_THROW(json::dump_compact(deep), std::invalid_argument);
  EXPECT_THROW(json::dump_pretty(deep), std::invalid_argument);
  // Unlike the two writers, the repr does not throw; it puts [...] where it stops descending.
  std::string shown = pyrepr::value(deep);
  EXPECT_NE(shown.find("[...]"), std::string::npos);
  // The deepest document the parser accepts must still be writable, so the two bounds have to
  // agree.
  EXPECT_EQ(json::dump_compact(*json::parse(nested(64))), nested(64));
}

TEST(JsonNumbers, SaturateInsteadOfOverflowing) {
  struct Case {
    const char* doc;
    std::optional<long long> want;
  } cases[] = {
      {"1e300", LLONG_MAX},
      {"-1e300", LLONG_MIN},
      {"2.9", 2},
      {"-2.9", -2},
      {"18446744073709551615", LLONG_MAX},
      {"42", 42},
      {"\"7\"", std::nullopt},
      {"9.3e18", LLONG_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_integer(*json::parse(c.doc)), c.want) << c.doc;
  EXPECT_EQ(json::saturating_add(INT_MAX, 1), INT_MAX);
  EXPECT_EQ(json::saturating_add(INT_MIN, -1), INT_MIN);
  EXPECT_EQ(json::saturating_add(3, 1), 4);
}

TEST(HostilePortal, DeepAnswersAreUnrecognisedNotACrash) {
  std::string deep = "dr1003({\"result\":0,\"msga\":" + nested(80000, "\"x\"") + "})";
  ScriptedHttp http;
  http.script = {answer(deep), answer(deep)};
  test::FakeClock clock;
  auto r = drcom::login_ex(test::TestPorts(http, clock), BASE, "2023123456", "pw", "校园用户", 10);
  EXPECT_EQ(r.result, drcom::Verdict::unexpected);
  EXPECT_EQ(drcom::chkstatus_uid(test::TestPorts(http), BASE, 5), std::nullopt);
}

TEST(HostilePortal, AnswerCutAtTheSizeBoundIsUnrecognised) {
  ScriptedHttp http;
  platform::HttpResponse big;
  big.error = HttpError::too_large;
  big.status = 200;
  http.script = {big};
  test::FakeClock clock;
  auto r = drcom::login_ex(test::TestPorts(http, clock), BASE, "2023123456", "pw", "校园用户", 10);
  EXPECT_EQ(r.result, drcom::Verdict::unexpected);
  EXPECT_EQ(r.msg, drcom::MSG_UNEXPECTED);
  EXPECT_EQ(r.http, 200);
}

TEST(HostilePortal, EchoedPasswordIsRedactedAndTextsAreCut) {
  const std::string pw = "p@ss word/密";
  const std::string pw_gbk = "p@ss word/\xc3\xdc";  // as the portal's GBK page writes it
  const std::string uid = "202312345678";
  std::vector<std::string> forms = {pw, url::percent_encode(pw, "/"), url::percent_encode(pw), "p%40ss+word/%E5%AF%86",
                                    "p%40ss%20word%2f%e5%af%86"};
  std::string echo = "[@RAW@]";
  for (size_t i = 1; i < forms.size(); ++i) echo += "[" + forms[i] + "]";
  Json ans = Json::object();
  ans["result"] = 0;
  ans["msga"] = "userid error2 " + echo + " for " + uid + std::string(5000, '!');
  ans["ubind"] = "bound " + uid + " " + echo;
  ans["nested"] = Json::array({Json::object({{"k", "@RAW@"}})});
  std::string body = "dr1003(" + json::dump_compact(ans) + ")";
  for (size_t p = body.find("@RAW@"); p != std::string::npos; p = body.find("@RAW@")) body.replace(p, 5, pw_gbk);
  ScriptedHttp http;
  http.script = {answer(body)};
  test::FakeClock clock;
  test::LogCapture cap;
  auto r = drcom::login_ex(test::TestPorts(http, clock), BASE, uid, pw, "校园用户", 10);
  ASSERT_EQ(r.result, drcom::Verdict::rejected);
  EXPECT_EQ(drcom::classify_rejection(r.msg, r.waitsec, r.payload), drcom::WRONG_PASSWORD);
  EXPECT_LE(utf8::length(r.msg), drcom::PORTAL_TEXT_MAX);
  EXPECT_EQ(r.msg.find(uid), std::string::npos);
  EXPECT_NE(r.msg.find("2023…5678"), std::string::npos);
  std::string stored = json::dump_compact(r.to_json());
  for (const auto& f : forms) EXPECT_EQ(stored.find(f), std::string::npos) << f << "\n" << stored;
  EXPECT_EQ(stored.find("ss word"), std::string::npos) << stored;
  for (const auto& line : cap.lines()) EXPECT_EQ(line.find("ss word"), std::string::npos) << line;
}

TEST(HostilePortal, WaitInAnyScriptsDigits) {
  struct Case {
    const char* msg;
    long long want;
  } cases[] = {
      {"请等待 ٣٠ 秒", 30},    // Arabic-Indic
      {"请等待 ४५ 秒", 45},    // Devanagari
      {"请等待 ３０ 秒", 30},  // full-width
      {"请等待 𝟗 秒", 9},      // mathematical bold
  };
  for (const auto& c : cases) EXPECT_EQ(drcom::parse_waitsec(nullptr, c.msg), c.want) << c.msg;
}

TEST(HostilePortal, ReadersAtTheBodyCapAreLinear) {
  // 4 MiB. Most of the inputs repeat an opening that is never properly closed, so a reader that
  // scans to the end again from each opening would do quadratic work and miss the time limit.
  const size_t n = 4u << 20;
  auto repeat = [&](const std::string& unit) {
    std::string s;
    s.reserve(n + unit.size());
    while (s.size() < n) s += unit;
    return s;
  };
  std::string jsonp = repeat("({");
  std::string jsonp_lines = repeat("({\n") + "})";
  std::string titles = repeat("<title>") + "\n</title>";
  std::string carriers = repeat("carrier='");
  std::string logout = "authlogoutport=801;" + repeat("authlogoutpath='");
  std::string secret = repeat("ab");
  double took = seconds_of([&] {
    EXPECT_FALSE(drcom::parse_jsonp(jsonp));
    EXPECT_FALSE(drcom::parse_jsonp(jsonp_lines));
    EXPECT_FALSE(detect::page_logged_in(titles));
    EXPECT_TRUE(drcom::parse_operators(carriers).empty());
    EXPECT_FALSE(drcom::parse_logout_endpoint(logout, BASE));
    // Half of the characters are "a". The total doubles when each of them becomes three bytes:
    // 2097152 * 3 + 2097152 = 8388608.
    EXPECT_EQ(drcom::redact(secret, "a").size(), secret.size() * 2);
  });
  EXPECT_LT(took, 5.0);
}

TEST(HostilePortal, FailedLogoutIsLoggedWhateverTheBodySize) {
  const char* page = "authlogoutport=801;authlogoutpath='/logout'";
  for (size_t size : {10u, 300u, 5000u}) {
    test::LogCapture cap;
    ScriptedHttp http;
    http.script = {answer(std::string(size, 'e'), 500)};
    drcom::logout(test::TestPorts(http), page, BASE, 5);
    EXPECT_TRUE(cap.contains("drcom: 注销请求异常(http-status,交由探测判定)")) << size;
  }
}
