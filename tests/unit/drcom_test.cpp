#include "base/url.h"
#include "core/drcom.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/scripted_http.h"
#include "support/test_ports.h"

using namespace ronavi;
using drcom::LoginResult;
using platform::HttpError;
using test::answer;
using test::failure;
using test::ScriptedHttp;

namespace {

// Has no slash at the end: paths are put directly behind it, and the client adds the slash itself
// for the Referer.
const char* BASE = "http://10.0.0.1";
// "请稍后再试" in GBK.
const std::string GBK_WAIT = "\xc7\xeb\xc9\xd4\xba\xf3\xd4\xd9\xca\xd4";

}  // namespace

TEST(DrcomUrl, ParametersInOrder) {
  // The whole string is compared because order and repetition count: lang occurs twice with
  // different values. The time is cut and not rounded, so 1790000000.9 gives v=1790000000.
  EXPECT_EQ(drcom::build_login_url(BASE, "2023123456", "pw", "校园用户", 1790000000.9),
            "http://10.0.0.1/drcom/login?callback=dr1003&DDDDD=2023123456&upass=pw&0MKKey=123456&R1=0&R2=&R3=1"
            "&R6=0&para=00&v6ip=&terminal_type=1&lang=zh-cn&jsVersion=4.2.1&v=1790000000&lang=zh");
}

// The two fields are encoded by different rules. In the account "@" stays and "/" becomes %2F; in
// the password "/" stays and "@" becomes %40. A space becomes %20, not a plus sign. The operator
// adds "@dx" or "@lt" to the account for two of the names below and nothing for the rest.
TEST(DrcomUrl, PercentEncodingOfAccountAndPassword) {
  struct Case {
    const char* uid;
    const char* op;
    const char* password;
    const char* ddddd;
    const char* upass;
  } cases[] = {
      {"2023", "校园用户", "a+b#c%d", "2023", "a%2Bb%23c%25d"},
      {"2023", "校园电信", "x/y@z", "2023@dx", "x/y%40z"},
      {"20/23", "校园联通", "A_.-~z", "20%2F23@lt", "A_.-~z"},
      {"2023", "中国移动", "密 码", "2023", "%E5%AF%86%20%E7%A0%81"},
      {"2023", "中国广电", "&=?", "2023", "%26%3D%3F"},
      {"a@b", "校园其他", "", "a@b", ""},
  };
  for (const auto& c : cases) {
    std::string url = drcom::build_login_url(BASE, c.uid, c.password, c.op, 0);
    // The searched piece runs from one parameter name to the next, so a stray character before or
    // after either value makes it fail.
    EXPECT_NE(url.find(std::string("&DDDDD=") + c.ddddd + "&upass=" + c.upass + "&0MKKey="), std::string::npos)
        << c.uid << " " << c.op << " -> " << url;
  }
}

// A candidate starts at "({" and runs to the last "})" on the same line, which lets a "})" inside
// a string pass. The first candidate found is final: if it is not valid JSON, the result is empty
// and later lines are not tried.
TEST(DrcomJsonp, Candidates) {
  struct Case {
    std::string body;
    const char* want;  // compact JSON, or nullptr for none
  } cases[] = {
      {"dr1003({\"result\":1})", R"({"result": 1})"},
      {"  anyname( {\"a\":1})", nullptr},  // "(" must be followed directly by "{"
      {"cb({\"a\":\"})\"}) trailing", R"x({"a": "})"})x"},
      {"x({\"a\":1})({\"b\":2})", nullptr},  // one candidate up to the last "})": not JSON
      {"cb({\"a\":\n1})", nullptr},          // split over lines
      {"cb({\"a\"\n}) next({\"b\":2})", R"({"b": 2})"},
      {"cb({bad})\nok({\"c\":3})", nullptr},  // no second candidate
      {"cb({})", "{}"},
      {"<html>login page</html>", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = drcom::parse_jsonp(c.body);
    if (!c.want) {
      EXPECT_FALSE(got) << c.body;
    } else {
      ASSERT_TRUE(got) << c.body;
      // Compared as text in the form dump_compact() writes, with a space after each colon,
      // whatever the spacing of the input.
      EXPECT_EQ(json::dump_compact(*got), c.want) << c.body;
    }
  }
}

TEST(DrcomLogin, Verdicts) {
  struct Case {
    platform::HttpResponse resp;
    const char* result;
    const char* msg;
    std::optional<int> http;
    std::optional<long long> waitsec;
  } cases[] = {
      {answer("dr1003({\"result\":1,\"uid\":\"x\"})"), "success", "", 200, {}},
      {answer("dr1003({\"result\":1.0})"), "success", "", 200, {}},
      {answer("dr1003({\"result\":\"1\"})"), "rejected", "密码可能改过了", 200, {}},
      {answer("dr1003({\"msga\":\"  userid error2 \"})"), "rejected", "userid error2", 200, {}},
      {answer("dr1003({\"result\":0,\"msga\":0})"), "rejected", "密码可能改过了", 200, {}},
      {answer("dr1003({\"result\":0,\"msga\":false})"), "rejected", "密码可能改过了", 200, {}},
      {answer("dr1003({\"result\":0,\"msga\":null,\"waitsec\":12})"), "rejected", "密码可能改过了", 200, 12},
      {answer("dr1003({\"result\":0,\"msga\":7})"), "rejected", "7", 200, {}},
      {answer("dr1003({\"result\":0,\"msga\":\"" + GBK_WAIT + "\"})"), "rejected", "请稍后再试", 200, 1},
      {answer("<html>portal</html>"), "unexpected", "认证服务器返回了不认识的格式", 200, {}},
      {answer("dr1003({\"result\":\n1})"), "unexpected", "认证服务器返回了不认识的格式", 200, {}},
      {answer("dr1003({\"result\":1})", 502), "unreachable", "够不着认证服务器", {}, {}},
      {answer("", 404), "unreachable", "够不着认证服务器", {}, {}},
      {failure(HttpError::refused), "unreachable", "够不着认证服务器", {}, {}},
      {failure(HttpError::read_timeout), "unreachable", "够不着认证服务器", {}, {}},
  };
  for (const auto& c : cases) {
    ScriptedHttp http;
    http.script.push_back(c.resp);
    test::FakeClock clock(1790000000.5);
    LoginResult r = drcom::login_ex(test::TestPorts(http, clock), BASE, "2023123456", "pw", "校园用户", 7);
    SCOPED_TRACE(c.resp.body);
    EXPECT_STREQ(drcom::to_text(r.result), c.result);
    EXPECT_EQ(r.msg, c.msg);
    EXPECT_EQ(r.http, c.http);
    EXPECT_EQ(r.waitsec, c.waitsec);
    EXPECT_EQ(r.payload.is_object(), r.result == drcom::Verdict::success || r.result == drcom::Verdict::rejected);
    ASSERT_EQ(http.requests.size(), 1u);
    EXPECT_EQ(http.requests[0].connect_timeout, 7);
    EXPECT_EQ(http.requests[0].read_timeout, 7);
    EXPECT_TRUE(http.requests[0].follow_redirects);
    EXPECT_EQ(http.header(0, "User-Agent"), drcom::UA);
    EXPECT_EQ(http.header(0, "Referer"), "http://10.0.0.1/");
    EXPECT_NE(http.requests[0].url.find("&v=1790000000&"), std::string::npos);
  }
}

TEST(DrcomLogin, ResultJsonFieldOrder) {
  LoginResult r{drcom::Verdict::rejected, "m", Json::object({{"result", 0}}), 200, 5};
  EXPECT_EQ(json::dump_compact(r.to_json()),
            R"({"result": "rejected", "msg": "m", "payload": {"result": 0}, "http": 200, "waitsec": 5})");
  EXPECT_EQ(json::dump_compact(drcom::unreachable_result().to_json()),
            R"({"result": "unreachable", "msg": "够不着认证服务器", "payload": null, "http": null, "waitsec": null})");
}

// Whatever the outcome, neither the password (raw or encoded) nor the login
// URL reaches a log line or the result.
TEST(DrcomLogin, PasswordAndUrlNeverLeak) {
  const std::string pw = "S3cr#t/密码";
  const std::string enc = url::percent_encode(pw, "/");
  std::vector<platform::HttpResponse> outcomes = {
      answer("dr1003({\"result\":1})"),
      answer("dr1003({\"result\":0,\"msga\":\"userid error2\"})"),
      answer("echo: /drcom/login?upass=" + enc + " raw " + pw),
      answer("upass=" + url::percent_encode(pw) + "!"),
      answer(std::string(70, '-') + "upass=" + pw),  // cut at 80 characters inside the password
      answer("", 500),
      failure(HttpError::read_timeout, "timed out"),
      failure(HttpError::dns, "no such host"),
  };
  for (const auto& o : outcomes) {
    test::LogCapture cap;
    ScriptedHttp http;
    http.script.push_back(o);
    test::FakeClock clock;
    LoginResult r = drcom::login_ex(test::TestPorts(http, clock), BASE, "2023123456", pw, "校园电信", 10);
    std::string dumped = json::dump_compact(r.to_json());
    std::string url = drcom::build_login_url(BASE, "2023123456", pw, "校园电信", clock.now());
    for (const std::string& secret : {pw, enc, url::percent_encode(pw), std::string("S3cr"), url}) {
      EXPECT_EQ(dumped.find(secret), std::string::npos) << secret;
      for (const auto& line : cap.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

TEST(DrcomRedact, EchoedForms) {
  const std::string pw = "Pw1 密&";  // 密 is C3 DC in GBK, U+5BC6 (23494)
  struct Case {
    std::string text, want;
  } const cases[] = {
      {"[Pw1 密&]", "[***]"},
      {"[Pw1%20%E5%AF%86%26]", "[***]"},
      {"[Pw1+%e5%af%86%26]", "[***]"},
      {"[&#80;&#119;&#49;&#32;&#23494;&#38;]", "[***]"},
      {"[&#x50;&#x77;&#x31;&#x20;&#x5bc6;&#x26;]", "[***]"},
      {"[&#X0050;&#X77;&#X31;&#X20;&#X5BC6;&#X26;]", "[***]"},
      {"[&#80&#119&#49&#32&#23494&#38]", "[***]"},
      {"[Pw1 密&amp;]", "[***]"},
      {"[Pw&#49; &#x5BC6;&amp;]", "[***]"},
      {"[Pw1%20%C3%DC%26]", "[***]"},
      {"[Pw1+%c3%dc%26]", "[***]"},
      {"[Pw1%20%c3%DC%26]", "[Pw1%20%c3%DC%26]"},  // mixed case hex is no encoder's output
      {"[&#80;&#119;&#50;&#32;&#23494;&#38;]", "[&#80;&#119;&#50;&#32;&#23494;&#38;]"},
      {"[&#80;&#119;&#49;&#32;&#23494;]", "[&#80;&#119;&#49;&#32;&#23494;]"},
      {"&&#;&#x;&amp", "&&#;&#x;&amp"},
      {"a &#80;&#119;&#49;&#32;&#23494;&#38; b Pw1 密& c", "a *** b *** c"},
  };
  for (const auto& c : cases) EXPECT_EQ(drcom::redact(c.text, pw), c.want) << c.text;
}

TEST(DrcomLogin, FailureLogLines) {
  test::LogCapture cap;
  ScriptedHttp http;
  // The second page starts with a full-width space and "登录" in GBK: the
  // head is shown in the log's quoted form, which escapes such blanks.
  http.script = {failure(HttpError::refused), answer("oops\n'x'"), answer("\xa1\xa1\xb5\xc7\xc2\xbc\x7f")};
  test::FakeClock clock;
  for (int i = 0; i < 3; ++i) drcom::login_ex(test::TestPorts(http, clock), BASE, "u", "pw123", "校园用户", 10);
  EXPECT_TRUE(cap.contains("INFO ronavi.core.drcom: drcom: 登录请求失败(refused)"));
  EXPECT_TRUE(cap.contains("WARNING ronavi.core.drcom: drcom: 非 JSONP 响应: \"oops\\n'x'\""));
  EXPECT_TRUE(cap.contains("WARNING ronavi.core.drcom: drcom: 非 JSONP 响应: '\\u3000登录\\x7f'"));
}

// Payload fields are tried first, then the message. A field counts if it gives a positive whole
// number: 3.9 is cut to 3 and " 8 " is trimmed, while 0, -5, true, "abc" and "1.5" are passed
// over. A message needs a word for waiting or blocking before its digits matter; then the first
// number is used, or 1 if there is none or it is 0. That is why "userid error2 请等待" gives 2 but
// "userid error2" gives nothing.
TEST(DrcomWaitsec, Table) {
  struct Case {
    const char* payload;
    const char* msg;
    std::optional<long long> want;
  } cases[] = {
      {R"({"waitsec":0,"wait":"12"})", "", 12},
      {R"({"waitsec":"abc","waittime":3.9})", "", 3},
      {R"({"waitsec":-5,"wait":" 8 "})", "", 8},
      {R"({"waitsec":true,"wait":null})", "", std::nullopt},
      {R"({"waitsec":"1.5"})", "", std::nullopt},
      {"null", "请稍后再试", 1},
      {"null", "please wait 45 sec", 45},
      {"null", "userid error2 请等待", 2},
      {"null", "Too  Fast", 1},
      {"null", "WAIT5", 5},
      {"null", "等待 0 秒", 1},
      {"null", "账号已停用", 1},
      {"null", "太 快了, 请 等 ３０ 秒", 30},
      {"null", "强制注销", 1},
      {"null", "userid error2", std::nullopt},
      {"null", "waiting for nothing", std::nullopt},
      {"null", "", std::nullopt},
      {R"({"waitsec":0})", "稍候", 1},
  };
  for (const auto& c : cases) {
    Json payload = *json::parse(c.payload);
    EXPECT_EQ(drcom::parse_waitsec(payload, c.msg), c.want) << c.payload << " / " << c.msg;
  }
}

// The order of the checks decides. A wait time, whether passed in, found in the payload or read
// from the message, makes the rejection "throttled" even if it also says "userid error2". "bind
// userid error1" contains the text for a wrong account as well, so "bound" has to be tested before
// it.
TEST(DrcomClassify, Table) {
  struct Case {
    const char* msg;
    std::optional<long long> waitsec;
    const char* payload;
    std::optional<std::string> want;
  } cases[] = {
      {"userid error2", {}, "null", "wrong_password"},
      {"userid error1", {}, "null", "wrong_account"},
      {"bind userid error1", {}, "null", "bound"},
      {"Bind userid error", {}, "null", std::nullopt},  // case-sensitive
      {"Limit Users Err", {}, "null", "limit_users"},
      {"userid error2", 5, "null", "throttled"},
      {"userid error2 请稍后再试", {}, "null", "throttled"},
      {"userid error2", {}, R"({"wait":3})", "throttled"},
      {"ldap auth error", {}, "null", std::nullopt},
      {"", {}, "null", std::nullopt},
  };
  // An empty result means the message is not recognised; rejection_text() then shows the server's
  // own words.
  for (const auto& c : cases)
    EXPECT_EQ(drcom::classify_rejection(c.msg, c.waitsec, *json::parse(c.payload)), c.want) << c.msg;
}

// Four classes replace the server's message with a fixed text, while "throttled" and no class pass
// it through. The codes are what failure entries in the day log carry as rej, so changing one
// splits old entries from new ones.
TEST(DrcomClassify, TextsAndCodes) {
  EXPECT_EQ(drcom::rejection_text("wrong_password", "x"), "密码不对,改一下再试");
  EXPECT_EQ(drcom::rejection_text("wrong_account", "x"), "学号或运营商选错了,核对一下再试");
  EXPECT_EQ(drcom::rejection_text("bound", "x"), "密码是对的,但这个账号被绑在别处/受限 — 去自助服务平台看看绑定");
  EXPECT_EQ(drcom::rejection_text("limit_users", "x"),
            "这个学号已在别的设备上登录(比如在别处登过没下线),那边下线后若纳会自动登好");
  EXPECT_EQ(drcom::rejection_text("throttled", "原文"), "原文");
  EXPECT_EQ(drcom::rejection_text(std::nullopt, "原文"), "原文");
  EXPECT_EQ(drcom::REJ_CODE.at("wrong_account"), "error1");
  EXPECT_EQ(drcom::REJ_CODE.at("wrong_password"), "error2");
  EXPECT_EQ(drcom::REJ_CODE.at("bound"), "bind");
  EXPECT_EQ(drcom::REJ_CODE.at("limit_users"), "limit_users");
  EXPECT_EQ(drcom::REJ_CODE.at("throttled"), "throttled");
}

TEST(DrcomChkstatus, SessionAccount) {
  struct Case {
    platform::HttpResponse resp;
    std::optional<std::string> want;
  } cases[] = {
      {answer("dr1003({\"result\":1,\"uid\":\" 2023123456 \"})"), "2023123456"},
      {answer("dr1003({\"uid\":\"\",\"DDDDD\":\"2023\"})"), std::nullopt},
      {answer("dr1003({\"uid\":null,\"DDDDD\":\"2023@dx\"})"), "2023@dx"},
      {answer("dr1003({\"DDDDD\":2023123456})"), "2023123456"},
      {answer("dr1003({\"result\":0})"), std::nullopt},
      {answer("not jsonp"), std::nullopt},
      {answer("dr1003({\"uid\":\"2023\"})", 500), std::nullopt},
      {failure(HttpError::read_timeout), std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedHttp http;
    http.script.push_back(c.resp);
    EXPECT_EQ(drcom::chkstatus_uid(test::TestPorts(http), BASE, 5), c.want) << c.resp.body;
    ASSERT_EQ(http.requests.size(), 1u);
    EXPECT_EQ(http.requests[0].url, "http://10.0.0.1/drcom/chkstatus?callback=dr1003");
    EXPECT_EQ(http.header(0, "Referer"), "http://10.0.0.1/");
    EXPECT_EQ(http.requests[0].read_timeout, 5);
  }
}

// The scheme and host come from the base address, in lower case; its port, path and user part are
// dropped in favour of the page's port and path. The authlogoutIP in the page is ignored. The port
// must be a bare number, so '801' in quotes gives nothing, as does a base without a scheme. The
// brackets of an IPv6 host are kept.
TEST(DrcomLogout, Endpoint) {
  struct Case {
    const char* page;
    const char* base;
    std::optional<std::string> want;
  } cases[] = {
      {"var authlogoutport = 801; var authlogoutpath = '/eportal/logout';", "http://10.0.0.1",
       "http://10.0.0.1:801/eportal/logout"},
      {"authlogoutIP='6.6.6.6';authlogoutport=801;\nauthlogoutpath= '/x?a=1'", "HTTP://Portal.EDU:8080/p",
       "http://portal.edu:801/x?a=1"},
      {"authlogoutport=801;", "http://10.0.0.1", std::nullopt},
      {"authlogoutpath='/x';", "http://10.0.0.1", std::nullopt},
      {"authlogoutport='801';authlogoutpath='/x'", "http://10.0.0.1", std::nullopt},
      // A path that does not start at the host's root could move the request.
      {"authlogoutport=801;authlogoutpath='@evil.example/x'", "http://10.0.0.1", std::nullopt},
      {"authlogoutport=801;authlogoutpath='.evil.example/x'", "http://10.0.0.1", std::nullopt},
      {"authlogoutport=801;authlogoutpath=''", "http://10.0.0.1", std::nullopt},
      {"authlogoutport=801;authlogoutpath='/x'", "10.0.0.1", std::nullopt},
      {"authlogoutport=801;authlogoutpath='/x'", "http://user@[FE80::1]:80", "http://[fe80::1]:801/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(drcom::parse_logout_endpoint(c.page, c.base), c.want) << c.page;
}

TEST(DrcomLogout, SendsOnlyWithEndpointAndReadsLittle) {
  ScriptedHttp http;
  EXPECT_EQ(drcom::logout(test::TestPorts(http), "authlogoutport=801;", BASE, 5), std::nullopt);
  EXPECT_TRUE(http.requests.empty());

  test::LogCapture cap;
  http.script = {answer(std::string(5000, 'x')), failure(HttpError::refused)};
  const char* page = "authlogoutport=801;authlogoutpath='/logout'";
  EXPECT_EQ(drcom::logout(test::TestPorts(http), page, BASE, 5), "http://10.0.0.1:801/logout");
  EXPECT_LE(http.streamed, 300u);
  EXPECT_EQ(http.header(0, "Referer"), "http://10.0.0.1/");
  EXPECT_EQ(http.header(0, "User-Agent"), drcom::UA);
  EXPECT_FALSE(cap.contains("注销请求异常"));
  EXPECT_EQ(drcom::logout(test::TestPorts(http), page, BASE, 5), "http://10.0.0.1:801/logout");
  EXPECT_TRUE(cap.contains("INFO ronavi.core.drcom: drcom: 注销请求异常(refused,交由探测判定)"));
}

// An entry without a name is dropped, and one without a suffix gets "", as for accounts used
// unchanged. The JSON may span lines and be followed by a blank before the semicolon.
TEST(DrcomOperators, PortalTable) {
  std::string page =
      "<script>var carrier = '{\"yys\":{\"data\":[{\"name\":\"校园电信\",\"suffix\":\"@dx\"},\n"
      "{\"name\":\"校园用户\"},{\"suffix\":\"@x\"},{\"name\":\"联通\",\"suffix\":\"@lt\"}]}}' ;</script>";
  auto ops = drcom::parse_operators(page);
  std::map<std::string, std::string> want = {{"校园电信", "@dx"}, {"校园用户", ""}, {"联通", "@lt"}};
  EXPECT_EQ(ops, want);
  // Neither the first quote nor the last one ends the literal here: the apostrophe in "it's" lies
  // inside the JSON, and 'y' belongs to the next assignment.
  EXPECT_EQ(drcom::parse_operators("carrier='{\"yys\":{\"data\":[{\"name\":\"it's\",\"suffix\":\"@q\"}]}}';x='y';"),
            (std::map<std::string, std::string>{{"it's", "@q"}}));
  // A table without data, broken JSON and a page without any table give an empty map and no error.
  EXPECT_TRUE(drcom::parse_operators("carrier = '{\"yys\":{}}';").empty());
  EXPECT_TRUE(drcom::parse_operators("carrier = '{bad';").empty());
  EXPECT_TRUE(drcom::parse_operators("<html></html>").empty());
}
