// The portal client, the probe and the retry loops against the campus portal
// simulator over real loopback HTTP (libcurl natively, WinHTTP under Wine).
// Time-outs are short; no test sleeps: the loops get a recording sleeper.

#include <gtest/gtest.h>

#include "core/detect.h"
#include "core/drcom.h"
#include "core/loginretry.h"
#include "platform/http.h"
#include "support/fake_clock.h"
#include "support/fake_ports.h"
#include "support/portal_fixture.h"
#include "support/temp_dir.h"
#include "support/test_ports.h"

using namespace ronavi;
using sim::LoginAnswer;

namespace {

const char* UID = "2023123456";
// Mixes characters that a URL treats specially with a non-ASCII one, so a missing or doubled
// escape shows up in the query check and in the comparison with the stored account.
const char* PW = "p+w#d%/@密";

class PortalLoopback : public test::PortalTest {
 protected:
  platform::HttpClient& http = platform::system_http_client();
  Json cfg() const { return Json{{"url", portal.base_url()}, {"server_name", "127.0.0.1"}}; }
  drcom::LoginResult login(const std::string& op = "校园用户", double timeout = 3) {
    return drcom::login_ex(test::TestPorts(http), portal.base_url(), UID, PW, op, timeout);
  }
};

}  // namespace

TEST_F(PortalLoopback, LoginOnTheWireAndSessionFlipsThePage) {
  portal.add_account(std::string(UID) + "@dx", PW);
  EXPECT_EQ(detect::http_probe(test::TestPorts(http), {}, 3, cfg()).state, detect::ProbeState::not_logged_in);
  EXPECT_EQ(drcom::chkstatus_uid(test::TestPorts(http), portal.base_url(), 3), std::nullopt);

  auto r = login("校园电信");
  EXPECT_EQ(r.result, drcom::Verdict::success);
  EXPECT_EQ(r.http, 200);
  EXPECT_EQ(r.payload.value("uid", ""), UID);

  auto rec = portal.last("/drcom/login");
  ASSERT_TRUE(rec);
  std::string q = rec->query;
  EXPECT_EQ(q.rfind("callback=dr1003&DDDDD=2023123456@dx&upass=p%2Bw%23d%25/%40%E5%AF%86&0MKKey=123456&R1=0&R2=&R3=1"
                    "&R6=0&para=00&v6ip=&terminal_type=1&lang=zh-cn&jsVersion=4.2.1&v=",
                    0),
            0u)
      << q;
  EXPECT_TRUE(q.ends_with("&lang=zh")) << q;
  EXPECT_EQ(rec->param("upass"), PW);
  EXPECT_EQ(rec->header("User-Agent"), drcom::UA);
  EXPECT_EQ(rec->header("Referer"), portal.base_url() + "/");

  EXPECT_EQ(detect::http_probe(test::TestPorts(http), {}, 3, cfg()).state, detect::ProbeState::logged_in);
  EXPECT_EQ(drcom::chkstatus_uid(test::TestPorts(http), portal.base_url(), 3), UID);

  // Logout through the endpoint the logged-in page declares; the page flips.
  auto page = detect::portal_html(test::TestPorts(http), cfg(), 3);
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("注销页"), std::string::npos);  // decoded from GBK
  EXPECT_EQ(drcom::parse_operators(*page).at("校园电信"), "@dx");
  auto used = drcom::logout(test::TestPorts(http), *page, portal.base_url(), 3);
  EXPECT_EQ(used, "http://127.0.0.1:" + std::to_string(portal.port()) + "/drcom/logout?callback=dr1004");
  EXPECT_EQ(portal.count("/drcom/logout"), 1u);
  EXPECT_EQ(portal.session(), std::nullopt);
  EXPECT_EQ(detect::http_probe(test::TestPorts(http), {}, 3, cfg()).state, detect::ProbeState::not_logged_in);
}

TEST_F(PortalLoopback, ForeignSession) {
  portal.add_account(UID, PW);
  portal.set_session("2019000111");
  EXPECT_EQ(drcom::chkstatus_uid(test::TestPorts(http), portal.base_url(), 3), "2019000111");
  test::FakeWlan wlan;
  test::FakeSystemInfo sys;
  auto p = detect::probe(test::TestPorts(http, wlan, sys), cfg());
  EXPECT_EQ(p.state, detect::ProbeState::logged_in);
  EXPECT_EQ(p.ssid, std::nullopt);  // wired: route only
}

TEST_F(PortalLoopback, EveryRejectionKind) {
  struct Case {
    LoginAnswer answer;
    int waitsec;
    const char* result;
    std::optional<long long> want_wait;
    std::optional<std::string> kind;
  } cases[] = {
      {LoginAnswer::wrong_account, 0, "rejected", {}, "wrong_account"},
      {LoginAnswer::wrong_password, 0, "rejected", {}, "wrong_password"},
      {LoginAnswer::bound, 0, "rejected", {}, "bound"},
      {LoginAnswer::limit_users, 0, "rejected", {}, "limit_users"},
      {LoginAnswer::unclassified, 0, "rejected", {}, std::nullopt},
      {LoginAnswer::throttled, 20, "rejected", 20, "throttled"},
      {LoginAnswer::throttled, 0, "rejected", 1, "throttled"},
      {LoginAnswer::throttled_text, 45, "rejected", 45, "throttled"},
      {LoginAnswer::not_jsonp, 0, "unexpected", {}, std::nullopt},
      {LoginAnswer::split_jsonp, 0, "unexpected", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(sim::login_answer_name(c.answer));
    portal.set_login_answer(c.answer, c.waitsec);
    auto r = login();
    EXPECT_STREQ(drcom::to_text(r.result), c.result);
    EXPECT_EQ(r.http, 200);
    EXPECT_EQ(r.waitsec, c.want_wait);
    if (r.result == drcom::Verdict::rejected) {
      EXPECT_EQ(drcom::classify_rejection(r.msg, r.waitsec, r.payload), c.kind) << r.msg;
    }
  }
}

TEST_F(PortalLoopback, ErrorStatusesAndTimeouts) {
  test::LogCapture cap;
  for (int status : {404, 500}) {
    portal.fail_with("/drcom/login", status);
    portal.fail_with("/", status);
    auto r = login();
    EXPECT_EQ(r.result, drcom::Verdict::unreachable);
    EXPECT_EQ(r.http, std::nullopt);
    auto p = detect::http_probe(test::TestPorts(http), {}, 3, cfg());
    EXPECT_EQ(p.state, detect::ProbeState::unreachable);
    EXPECT_EQ(p.detail, "refused");
    EXPECT_FALSE(detect::portal_html(test::TestPorts(http), cfg(), 3));
  }
  portal.clear_faults();

  // Accepts the connection, then says nothing: a read time-out.
  portal.go_silent("/");
  portal.go_silent("/drcom/login");
  EXPECT_EQ(detect::http_probe(test::TestPorts(http), {}, 0.5, cfg()).detail, "timeout");
  EXPECT_EQ(login("校园用户", 0.5).result, drcom::Verdict::unreachable);
  portal.clear_faults();

  // Nothing listens: refused.
  std::string closed = test::PortalFixture::closed_base_url();
  auto p = detect::http_probe(test::TestPorts(http), closed, 0.5, cfg());
  EXPECT_EQ(p.state, detect::ProbeState::unreachable);
  EXPECT_EQ(p.detail, "refused");
  EXPECT_EQ(drcom::login_ex(test::TestPorts(http), closed, UID, PW, "校园用户", 0.5).result,
            drcom::Verdict::unreachable);
  EXPECT_EQ(drcom::chkstatus_uid(test::TestPorts(http), closed, 0.5), std::nullopt);

  for (const auto& line : cap.lines()) {
    EXPECT_EQ(line.find("upass"), std::string::npos) << line;
    EXPECT_EQ(line.find(PW), std::string::npos) << line;
    EXPECT_EQ(line.find("p%2Bw"), std::string::npos) << line;
  }
  EXPECT_TRUE(cap.contains("drcom: 登录请求失败(read_timeout)"));
  EXPECT_TRUE(cap.contains("drcom: 登录请求失败(refused)"));
}

TEST_F(PortalLoopback, RedirectsAreFollowed) {
  portal.set_session(UID);
  portal.redirect("/", portal.base_url() + "/a79.htm");
  EXPECT_EQ(detect::http_probe(test::TestPorts(http), {}, 3, cfg()).state, detect::ProbeState::logged_in);
  EXPECT_EQ(portal.count("/a79.htm"), 1u);
}

TEST_F(PortalLoopback, GbkBodies) {
  // "<title>注销成功</title>" and a JSONP rejection whose text is GBK.
  portal.answer_raw("/", sim::to_gbk("<html><title>注销成功</title></html>"));
  EXPECT_EQ(detect::http_probe(test::TestPorts(http), {}, 3, cfg()).state, detect::ProbeState::logged_in);
  portal.answer_raw("/drcom/login", sim::to_gbk("dr1003({\"result\":0,\"msga\":\"账号已停用\"})"));
  auto r = login();
  EXPECT_EQ(r.msg, "账号已停用");
  EXPECT_EQ(r.waitsec, 1);
}

TEST_F(PortalLoopback, RetryLoopsThroughThrottling) {
  portal.add_account(UID, PW);
  portal.push_login_answer(LoginAnswer::throttled, 12);
  portal.push_login_answer(LoginAnswer::throttled_text, 50);
  test::FakeSleeper sleeper;
  std::vector<int> waits;
  auto once = loginretry::login_once_with_throttle_makeup(
      sleeper, [&] { return login(); }, [&](int w) { waits.push_back(w); }, 2);
  EXPECT_EQ(once.verdict.result, drcom::Verdict::success);
  EXPECT_EQ(once.attempts, 3);
  EXPECT_EQ(waits, (std::vector<int>{12, 30}));
  EXPECT_EQ(portal.count("/drcom/login"), 3u);

  portal.set_session(std::nullopt);
  portal.set_login_answer(LoginAnswer::wrong_password);
  test::FakeSleeper sleeper2;
  auto loop = loginretry::login_retry_loop(sleeper2, [&] { return login(); }, 3, 5, {});
  EXPECT_EQ(loop.attempts, 3);
  EXPECT_EQ(loop.verdict.msg, "userid error2");
  EXPECT_EQ(sleeper2.sleeps, (std::vector<double>{5, 5}));
}
