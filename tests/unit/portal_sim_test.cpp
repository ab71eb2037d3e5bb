// The portal simulator's answers, over real loopback HTTP.

#include <gtest/gtest.h>

#include <regex>

#include "base/json.h"
#include "platform/http.h"
#include "platform/textcodec.h"
#include "support/portal_fixture.h"

namespace ronavi {
namespace {

using platform::HttpError;
using sim::LoginAnswer;
using test::PortalTest;

// Wraps the real client in short helpers so that a test reads as a dialogue with the simulator.
// Transport failures come back in the response's error field, so a test can compare them like a
// status.
class PortalSimTest : public PortalTest {
 protected:
  platform::HttpResponse get(const std::string& path_and_query, double timeout = 2) {
    platform::HttpRequest r;
    r.url = portal.base_url() + path_and_query;
    r.connect_timeout = r.read_timeout = timeout;
    return platform::system_http_client().send(r);
  }
  platform::HttpResponse post(const std::string& path, const std::string& body) {
    platform::HttpRequest r;
    r.method = "POST";
    r.url = portal.base_url() + path;
    r.body = body;
    r.headers = {{"Content-Type", "application/json"}};
    return platform::system_http_client().send(r);
  }
  std::string page() { return platform::decode_gbk(get("/").body); }
  // The object inside a JSONP answer.
  Json jsonp(const platform::HttpResponse& r) {
    std::string text = platform::decode_gbk(r.body);
    size_t a = text.find('('), b = text.rfind(')');
    // Takes the last closing bracket, since message text may contain brackets itself. For
    // dr1003({"result":1}) the brackets are at 6 and 19, so the 12 characters from position 7 are
    // parsed. Missing brackets and invalid JSON both give null, which tests compare against.
    if (a == std::string::npos || b == std::string::npos || b < a) return nullptr;
    return json::parse(text.substr(a + 1, b - a - 1)).value_or(nullptr);
  }
  // Both values go into the address unescaped, so the caller must escape them. This lets a test
  // choose the exact bytes on the wire, such as %2B against a bare plus.
  Json login(const std::string& account, const std::string& pass) {
    return jsonp(get("/drcom/login?callback=dr1003&DDDDD=" + account + "&upass=" + pass + "&0MKKey=123456"));
  }
  static std::string title(const std::string& html) {
    std::smatch m;
    // The pattern excludes line breaks, so a title spread over two lines counts as none and gives
    // an empty string.
    return std::regex_search(html, m, std::regex("<title>([^<\\n]*)</title>")) ? m[1].str() : "";
  }
};

TEST_F(PortalSimTest, LoginFlipsThePageAndLogoutFlipsItBack) {
  portal.add_account("2020123456@dx", "p+w/d");
  std::string before = page();
  EXPECT_EQ(title(before), "上网登录页");
  EXPECT_NE(before.find("carrier = '{"), std::string::npos);
  // With nobody online the answer is still valid JSONP but has no uid key at all.
  EXPECT_EQ(jsonp(get("/drcom/chkstatus?callback=dr1003")).count("uid"), 0u);

  // "+" on the wire is a space: only %2B is the plus of the password.
  EXPECT_EQ(login("2020123456@dx", "p+w/d")["msga"], "userid error2");
  Json ok = login("2020123456@dx", "p%2Bw/d");
  EXPECT_EQ(ok["result"], 1);
  EXPECT_EQ(portal.session(), "2020123456@dx");

  std::string after = page();
  EXPECT_NE(title(after).find("注销"), std::string::npos);
  // The page names the port the simulator really listens on, so a client that follows the page
  // reaches the same instance.
  EXPECT_NE(after.find("authlogoutport=" + std::to_string(portal.port()) + ";"), std::string::npos);
  std::smatch m;
  // The match refers to positions inside after, so that string must stay alive and unchanged while
  // m is in use.
  ASSERT_TRUE(std::regex_search(after, m, std::regex("authlogoutpath='([^']*)'")));
  EXPECT_TRUE(m[1].str().starts_with("/drcom/logout"));
  // The status answer leaves out the operator suffix, although the session itself keeps it:
  // 2020123456@dx is reported as 2020123456.
  EXPECT_EQ(jsonp(get("/drcom/chkstatus?callback=dr1003"))["uid"], "2020123456");

  // Uses the path taken from the page, which proves that the advertised logout address works.
  EXPECT_EQ(get(m[1].str()).status, 200);
  EXPECT_FALSE(portal.session());
  EXPECT_EQ(title(page()), "上网登录页");
}

TEST_F(PortalSimTest, AccountsAreCheckedWithTheirOperatorSuffix) {
  portal.add_account("2020123456@dx", "pw");
  // The suffix is part of the account's name. Without it the account is unknown (error1); with it,
  // a bad password gives error2.
  EXPECT_EQ(login("2020123456", "pw")["msga"], "userid error1");
  EXPECT_EQ(login("2020123456%40dx", "bad")["msga"], "userid error2");
  EXPECT_EQ(login("2020123456%40dx", "pw")["result"], 1);
}

TEST_F(PortalSimTest, ScriptedLoginAnswers) {
  struct Case {
    LoginAnswer answer;
    int waitsec;
    const char* msga;
    // Null stands for an answer without the field. Throttling with 7 fills the field, throttling
    // with 0 leaves it out and changes the text, and throttled_text puts its 12 seconds into the
    // message only.
    Json waitsec_field;
  } cases[] = {
      {LoginAnswer::wrong_account, 0, "userid error1", nullptr},
      {LoginAnswer::wrong_password, 0, "userid error2", nullptr},
      {LoginAnswer::bound, 0, "bind userid error1", nullptr},
      {LoginAnswer::limit_users, 0, "Limit Users Err.", nullptr},
      {LoginAnswer::throttled, 7, "认证过于频繁", 7},
      {LoginAnswer::throttled, 0, "请稍后再试", nullptr},
      {LoginAnswer::throttled_text, 12, "请等待12秒后再试", nullptr},
      {LoginAnswer::unclassified, 0, "ldap auth error", nullptr},
  };
  for (const auto& c : cases) {
    portal.set_login_answer(c.answer, c.waitsec);
    Json j = login("x", "y");
    EXPECT_EQ(j["result"], 0) << sim::login_answer_name(c.answer);
    EXPECT_EQ(j["msga"], c.msga) << sim::login_answer_name(c.answer);
    // Asking with a null default makes an absent field comparable with the table.
    EXPECT_EQ(j.value("waitsec", Json(nullptr)), c.waitsec_field) << sim::login_answer_name(c.answer);
  }
  // None of the scripted rejections may have opened a session.
  EXPECT_FALSE(portal.session());

  // One-off answers come first, then the standing one.
  portal.set_login_answer(LoginAnswer::accept_any);
  portal.push_login_answer(LoginAnswer::throttled, 3);
  EXPECT_EQ(login("x", "y")["waitsec"], 3);
  // No account was added in this test, so the login succeeds only through the standing accept_any
  // answer.
  EXPECT_EQ(login("x", "y")["result"], 1);

  portal.set_login_answer(LoginAnswer::not_jsonp);
  EXPECT_EQ(jsonp(get("/drcom/login?DDDDD=x")), nullptr);
  portal.set_login_answer(LoginAnswer::split_jsonp);
  // Looks at the raw body, because the point is the line break inside the object, which parsing
  // would hide.
  EXPECT_NE(get("/drcom/login?DDDDD=x").body.find("({\"result\":1,\n"), std::string::npos);
}

TEST_F(PortalSimTest, FaultsReplaceAPathsAnswer) {
  portal.fail_with("/", 500);
  EXPECT_EQ(get("/").status, 500);
  // A new fault on the same path replaces the earlier one, so nothing has to be cleared in
  // between.
  portal.fail_with("/", 404, "gone");
  EXPECT_EQ(get("/").body, "gone");

  portal.go_silent("/");
  // Nothing is ever sent, so the request lasts as long as its time-out; hence 0.3 seconds instead
  // of the helper's default.
  EXPECT_EQ(get("/", 0.3).error, HttpError::read_timeout);

  portal.redirect("/", "/a79.htm");
  auto r = get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(title(platform::decode_gbk(r.body)), "上网登录页");
  // The target was given as a path only; the client reports the full address it ended on.
  EXPECT_EQ(r.final_url, portal.base_url() + "/a79.htm");

  // A fault with a count ends by itself.
  sim::Fault once;
  once.status = 502;
  // Covers one request: the first gets 502, the second gets the normal answer without any
  // clean-up.
  once.times = 1;
  portal.portal().set_fault("/drcom/chkstatus", once);
  EXPECT_EQ(get("/drcom/chkstatus").status, 502);
  EXPECT_EQ(get("/drcom/chkstatus").status, 200);
}

TEST_F(PortalSimTest, StreamedDripAndRawFaults) {
  // Streamed to its size without being held whole; a client's cap cuts it.
  auto r = post("/__sim/state", R"({"faults": {"/": {"kind": "stream", "size": 300000, "body": "0123456789"}}})");
  ASSERT_EQ(r.status, 200) << r.body;
  platform::HttpRequest req;
  req.url = portal.base_url() + "/";
  size_t got = 0;
  // The ten-byte body is repeated until 300000 bytes have gone out. Returning true from the
  // callback asks for more, so the total shows that the whole stream arrived.
  auto s = platform::system_http_client().stream(req, [&](std::string_view b) {
    got += b.size();
    return true;
  });
  EXPECT_TRUE(s.answered());
  EXPECT_EQ(got, 300000u);
  // The same request now has a cap far below the stream's size, so the client must give up with an
  // error and not return a cut body.
  req.max_body = 1000;
  EXPECT_EQ(platform::system_http_client().send(req).error, HttpError::too_large);

  // Raw bytes, such as invalid GBK.
  r = post("/__sim/state", R"({"faults": {"/": {"kind": "body", "body_hex": "ff80c4e300"}}})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The length is given because the last byte is zero; built from the literal alone, the string
  // would end after four bytes.
  EXPECT_EQ(get("/").body, std::string("\xff\x80\xc4\xe3\x00", 5));
  // A single hex digit does not make a whole byte, so the change is refused.
  EXPECT_EQ(post("/__sim/state", R"({"faults": {"/": {"kind": "body", "body_hex": "f"}}})").status, 400);

  // One byte at a time: never silent for long, never done.
  r = post("/__sim/state", R"({"faults": {"/": {"kind": "drip", "interval": 0.05, "body": "ab"}}})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string dripped;
  // Returning false at four bytes stops a stream that has no end of its own, and the client
  // reports that as aborted. Getting exactly "abab" shows that the two-byte body starts over and
  // that no larger piece arrived at once.
  s = platform::system_http_client().stream(req, [&](std::string_view b) {
    dripped += b;
    return dripped.size() < 4;
  });
  EXPECT_EQ(s.error, HttpError::aborted);
  EXPECT_EQ(dripped, "abab");
}

TEST_F(PortalSimTest, ForeignSessionIsReportedByStatusAndPage) {
  portal.add_account("2020123456", "pw");
  // The session belongs to a user without an account here: setting one does not check the account
  // list.
  portal.set_session("2019000001");
  EXPECT_EQ(jsonp(get("/drcom/chkstatus?callback=dr1003"))["uid"], "2019000001");
  EXPECT_NE(title(page()).find("注销"), std::string::npos);
}

TEST_F(PortalSimTest, AdminEndpointChangesStateAndShowsTheRequestLog) {
  auto r = post("/__sim/state", R"({"session": "2020123456", "login_answer": "throttled", "waitsec": 4,
                                   "faults": {"/": {"kind": "status", "status": 404}}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(portal.session(), "2020123456");
  EXPECT_EQ(login("a", "b")["waitsec"], 4);
  EXPECT_EQ(get("/").status, 404);

  // A bad change is refused whole.
  r = post("/__sim/state", R"({"session": null, "login_answer": "no_such_answer"})");
  EXPECT_EQ(r.status, 400);
  // The session survives although the request asked for null, because the unknown answer name made
  // the simulator reject both changes.
  EXPECT_EQ(portal.session(), "2020123456");
  EXPECT_EQ(post("/__sim/state", "{not json").status, 400);

  r = get("/__sim/requests");
  ASSERT_EQ(r.status, 200);
  Json log = json::parse(r.body).value_or(nullptr);
  ASSERT_TRUE(log.is_array());
  // One entry for the login and one for the page fetch that got 404, so requests answered by a
  // fault are logged too.
  ASSERT_EQ(log.size(), 2u);  // the admin calls are not in it
  EXPECT_EQ(log[0]["path"], "/drcom/login");
  // Parameters are kept as name and value pairs in the order sent: callback, DDDDD, then upass at
  // index 2.
  EXPECT_EQ(log[0]["params"][2], Json::array({"upass", "b"}));

  // The state never shows passwords.
  portal.add_account("2020999999", "secret-pw");
  EXPECT_EQ(get("/__sim/state").body.find("secret-pw"), std::string::npos);

  platform::HttpRequest foreign;
  foreign.url = portal.base_url() + "/__sim/requests";
  // The connection still goes to the loopback address; only the Host header names another site,
  // and that alone makes the admin endpoint refuse.
  foreign.headers = {{"Host", "rebound.example:80"}};
  EXPECT_EQ(platform::system_http_client().send(foreign).status, 403);

  EXPECT_EQ(post("/__sim/reset", "").status, 200);
  EXPECT_FALSE(portal.session());
  // Checked before the next fetch, which would itself be logged.
  EXPECT_TRUE(portal.requests().empty());
  // The 404 fault set at the start is gone as well, so the reset covers faults, session and log.
  EXPECT_EQ(get("/").status, 200);
}

}  // namespace
}  // namespace ronavi
