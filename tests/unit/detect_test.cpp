#include "core/detect.h"

#include <gtest/gtest.h>

#include "core/drcom.h"
#include "support/fake_clock.h"
#include "support/fake_ports.h"
#include "support/temp_dir.h"
#include "support/test_ports.h"
#include "support/scripted_http.h"

using namespace ronavi;
using platform::HttpError;
using test::answer;
using test::failure;
using test::ScriptedHttp;

namespace {

Json cfg() { return Json{{"url", "http://10.0.0.1"}, {"server_name", "10.0.0.1"}}; }

// "<title>注销页</title>" and a login page, as the portal sends them (GBK).
const std::string LOGGED_PAGE = "<html><head><TITLE>\xd7\xa2\xcf\xfa\xd2\xb3</TITLE></head></html>";
const std::string LOGIN_PAGE = "<html><head><title>Login</title></head></html>";

// An answer whose body ran past the size bound: status kept, body dropped.
platform::HttpResponse cut_at_bound(int status) {
  auto r = failure(HttpError::too_large, "answer larger than the body limit");
  // The status decides what an oversized answer means: 200 or 302 still proves that the portal
  // answered, while 500 counts as unreachable.
  r.status = status;
  return r;
}

}  // namespace

// Logged in means that the first title pair closed on its own line contains 注销. The tag matches in
// either case but takes no attributes, and a line break inside the title spoils the pair. The
// input is already decoded text.
TEST(DetectTitle, Rule) {
  struct Case {
    const char* html;
    bool logged_in;
  } cases[] = {
      {"<title>注销页</title>", true},
      {"<TiTlE>上网注销窗</tItLe>", true},
      {"<title>登录</title><title>注销</title>", false},  // the first pair decides
      {"<title>broken\n<title>注销</title>", true},       // first <title> has no closing on its line
      {"<title></title>", false},
      {"<title lang=\"zh\">注销</title>", false},
      {"<title>注\n销</title>", false},
      {"<title>注销\n</title>", false},
      {"注销 without a title", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detect::page_logged_in(c.html), c.logged_in) << c.html;
}

TEST(DetectProbe, States) {
  struct Case {
    std::optional<std::string> ssid;
    bool route;
    std::optional<platform::HttpResponse> resp;  // nullopt: no request expected
    const char* state;
    const char* detail;
  } cases[] = {
      {std::nullopt, false, std::nullopt, "waiting", ""},
      {"", false, std::nullopt, "waiting", ""},
      {"CAMPUS", false, answer(LOGGED_PAGE), "logged_in", ""},
      {std::nullopt, true, answer(LOGIN_PAGE), "not_logged_in", ""},
      {"CAMPUS", true, answer(""), "not_logged_in", ""},
      {std::nullopt, true, failure(HttpError::refused), "unreachable", "refused"},
      {std::nullopt, true, failure(HttpError::read_timeout), "unreachable", "timeout"},
      {std::nullopt, true, failure(HttpError::connect_timeout), "unreachable", "refused"},
      {std::nullopt, true, failure(HttpError::dns), "unreachable", "refused"},
      {std::nullopt, true, failure(HttpError::too_large), "unreachable", "refused"},
      {std::nullopt, true, cut_at_bound(200), "not_logged_in", ""},
      {std::nullopt, true, cut_at_bound(302), "not_logged_in", ""},
      {std::nullopt, true, cut_at_bound(500), "unreachable", "refused"},
      {std::nullopt, true, answer(LOGGED_PAGE, 404), "unreachable", "refused"},
      {"CAMPUS", true, answer(LOGGED_PAGE, 500), "unreachable", "refused"},
  };
  for (const auto& c : cases) {
    ScriptedHttp http;
    if (c.resp) http.script.push_back(*c.resp);
    test::FakeWlan wlan;
    wlan.ssid = c.ssid;
    test::FakeSystemInfo sys;
    sys.default_route = c.route;
    test::FakeClock clock;
    auto r = detect::probe(test::TestPorts(http, wlan, sys, clock), cfg());
    SCOPED_TRACE(std::string(c.state) + " " + c.detail);
    EXPECT_STREQ(detect::to_text(r.state), c.state);
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_EQ(r.server, "10.0.0.1");
    bool has_ssid = c.ssid && !c.ssid->empty() && r.state != detect::ProbeState::waiting;
    EXPECT_EQ(r.ssid, has_ssid ? c.ssid : std::nullopt);
    ASSERT_EQ(http.requests.size(), c.resp ? 1u : 0u);
    if (c.resp) {
      EXPECT_EQ(http.requests[0].url, "http://10.0.0.1/");
      EXPECT_EQ(http.header(0, "User-Agent"), drcom::UA);
      EXPECT_EQ(http.header(0, "Referer"), "<none>");
      EXPECT_EQ(http.requests[0].connect_timeout, 5);
      EXPECT_EQ(http.requests[0].read_timeout, 5);
    }
  }
}

TEST(DetectProbe, ResultJson) {
  detect::ProbeResult r{detect::ProbeState::waiting, "", std::nullopt, "s"};
  EXPECT_EQ(json::dump_compact(r.to_json()), R"({"state": "waiting", "detail": "", "ssid": null, "server": "s"})");
}

TEST(DetectProbe, WarningLines) {
  test::FakeWlan wlan;
  test::FakeSystemInfo sys;
  test::FakeClock clock;
  ScriptedHttp http;
  {
    test::LogCapture cap;
    http.script = {answer(LOGIN_PAGE)};
    detect::probe(test::TestPorts(http, wlan, sys, clock), cfg());
    EXPECT_TRUE(cap.lines().empty());
  }
  {
    test::LogCapture cap;
    http.handler = [&](const platform::HttpRequest&) {
      clock.advance(2.5);
      return answer(LOGIN_PAGE);
    };
    detect::probe(test::TestPorts(http, wlan, sys, clock), cfg());
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(cap.lines()[0],
              "WARNING ronavi.core.detect: detect[diag probe]: state=not_logged_in detail= elapsed=2500ms "
              "target=10.0.0.1");
  }
  {
    test::LogCapture cap;
    http.handler = [](const platform::HttpRequest&) { return failure(HttpError::read_timeout, std::string(100, 'e')); };
    detect::probe(test::TestPorts(http, wlan, sys, clock), cfg());
    EXPECT_TRUE(cap.contains("detect[diag probe]: state=unreachable detail=timeout elapsed=0ms target=10.0.0.1"));
    // The failed request names the URL, the server, the kind, 80 characters of the error and the detail.
    EXPECT_TRUE(cap.contains("http://10.0.0.1/"));
    EXPECT_TRUE(cap.contains("server=10.0.0.1 kind=read_timeout err=" + std::string(80, 'e') + " detail=timeout"));
    EXPECT_FALSE(cap.contains(std::string(81, 'e')));
  }
  {
    test::LogCapture cap;
    http.handler = [](const platform::HttpRequest&) { return cut_at_bound(200); };
    detect::probe(test::TestPorts(http, wlan, sys, clock), cfg());
    EXPECT_TRUE(cap.contains("detect: 探测 http://10.0.0.1/ 应答超出大小上限,按未登录处理 server=10.0.0.1"));
  }
}

TEST(DetectHttpProbe, ExplicitBaseAndReachability) {
  ScriptedHttp http;
  http.script = {answer(LOGGED_PAGE), failure(HttpError::refused), answer(LOGIN_PAGE)};
  auto r = detect::http_probe(test::TestPorts(http), "http://127.0.0.1:8080", 3, cfg());
  EXPECT_EQ(json::dump_compact(r.to_json()), R"({"state": "logged_in", "detail": ""})");
  EXPECT_EQ(http.requests[0].url, "http://127.0.0.1:8080/");
  EXPECT_EQ(http.requests[0].read_timeout, 3);
  EXPECT_FALSE(detect::server_reachable(test::TestPorts(http), {}, cfg()));
  EXPECT_TRUE(detect::server_reachable(test::TestPorts(http), {}, cfg()));
}

TEST(DetectNetwork, AnyNetworkUp) {
  test::FakeWlan wlan;
  test::FakeSystemInfo sys;
  sys.default_route = false;
  EXPECT_FALSE(detect::any_network_up(test::TestPorts(wlan, sys)));
  sys.default_route = true;
  EXPECT_TRUE(detect::any_network_up(test::TestPorts(wlan, sys)));
  sys.default_route = false;
  wlan.ssid = "CAMPUS";
  EXPECT_TRUE(detect::any_network_up(test::TestPorts(wlan, sys)));
}

TEST(DetectNetwork, FailedRouteQueryLetsHttpDecide) {
  test::FakeWlan wlan;
  test::FakeSystemInfo sys;
  sys.fail.insert("route");
  ScriptedHttp http;
  test::FakeClock clock;
  test::LogCapture cap;
  auto r = detect::probe(test::TestPorts(http, wlan, sys, clock), cfg());
  EXPECT_EQ(r.state, detect::ProbeState::unreachable);
  EXPECT_EQ(r.detail, "refused");
  EXPECT_EQ(http.requests.size(), 1u);
  EXPECT_TRUE(cap.contains("WARNING ronavi.core.detect: detect: route 查询失败: route query failed"));
}

TEST(DetectGate, Waits) {
  struct Case {
    int answer_on_check;  // 0: never
    bool want;
    size_t sleeps;
    int progress;
  } cases[] = {
      {1, true, 0, 0},
      {3, true, 2, 2},
      {0, false, 20, 21},
  };
  for (const auto& c : cases) {
    test::FakeClock clock;
    test::FakeSleeper sleeper(&clock);
    ScriptedHttp http;
    int checks = 0;
    http.handler = [&](const platform::HttpRequest&) {
      ++checks;
      return (c.answer_on_check && checks >= c.answer_on_check) ? answer(LOGIN_PAGE) : failure(HttpError::refused);
    };
    int progress = 0;
    bool got = detect::wait_for_gate(test::TestPorts(http, clock, sleeper), {}, 600, 30, cfg(), [&] { ++progress; });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(sleeper.sleeps.size(), c.sleeps);
    for (double s : sleeper.sleeps) EXPECT_EQ(s, 30);
    EXPECT_EQ(progress, c.progress);
  }
}

TEST(DetectPortalHtml, DecodedOrNull) {
  ScriptedHttp http;
  http.script = {answer(LOGGED_PAGE), failure(HttpError::connect_timeout), answer("x", 500)};
  auto page = detect::portal_html(test::TestPorts(http), cfg(), 5);
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<TITLE>注销页</TITLE>"), std::string::npos);
  test::LogCapture cap;
  EXPECT_FALSE(detect::portal_html(test::TestPorts(http), cfg(), 5));
  EXPECT_FALSE(detect::portal_html(test::TestPorts(http), cfg(), 5));
  EXPECT_TRUE(cap.contains("INFO ronavi.core.detect: detect: 门户页取回失败(connect_timeout)"));
  EXPECT_TRUE(cap.contains("INFO ronavi.core.detect: detect: 门户页取回失败(http-status)"));
}
