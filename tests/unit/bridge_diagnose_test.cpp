// The six-step check-up against the portal simulator and the doubles.

#include <gtest/gtest.h>

#include "core/runstate.h"
#include "core/selfheal.h"
#include "base/files.h"
#include "platform/wording.h"
#include "support/bridge_world.h"

using namespace ronavi;
using sim::LoginAnswer;

namespace {

// Runs the "diagnose" call against a prepared world and compares the step rows, the exit code and
// the verdict sentence with fixed texts. Each test arranges config, stored password, portal
// account or session and scheduled tasks first, because the call reports on whatever state it
// finds. Rows are addressed by position: 0 network, 1 server, 2 credential, 3 task, 4 app, 5
// notify. The credential table builds a new world per case, so no session or task carries over.
const char* UID = "2023123456";
const char* PW = "pw-1234";

class BridgeDiagnose : public ::testing::Test {
 protected:
  test::BridgeWorld w;
  Json run() {
    Json r = w.call("diagnose");
    EXPECT_EQ(r["ok"], true);
    return r["data"];
  }
  // "key state detail" of each step item.
  static std::vector<std::string> rows(const Json& d) {
    std::vector<std::string> out;
    for (const auto& s : d["steps"])
      out.push_back(s["key"].get<std::string>() + " " + s["state"].get<std::string>() + " " +
                    s["detail"].get<std::string>());
    return out;
  }
  void build_tasks() { selfheal::reconcile(w.ports, config::load()); }
};

}  // namespace

TEST_F(BridgeDiagnose, UnreachablePortalSkipsTheCredentialAndWinsOverAbsentTasks) {
  w.set_up(UID, PW, Json{{"url", test::PortalFixture::closed_base_url()}});
  Json d = run();
  EXPECT_EQ(rows(d), (std::vector<std::string>{
                         "network ok 已连上 CampusNet",
                         "server fail 127.0.0.1 连不上",
                         "credential skip 服务器够不着,密码没能验证",
                         std::string("task fail 任务不在岗(Ronavi、Ronavi-Boot),") + platform::wording().task_cause,
                         "app ok 无崩溃记录",
                         std::string("notify ok ") + platform::wording().notify_test_sent,
                     }));
  EXPECT_EQ(d["exit"], "net_down");
  EXPECT_EQ(d["verdict"], "连不上校园网,先看看网络");
  std::vector<std::string> step3;
  for (const auto& p : w.payloads("diag:progress"))
    if (p["step"] == 3) step3.push_back(p["state"].get<std::string>());
  EXPECT_EQ(step3, (std::vector<std::string>{"skip"}));
  EXPECT_EQ(w.payloads("diag:progress").front(),
            (Json{{"step", 1}, {"key", "network"}, {"state", "running"}, {"detail", "正在查…"}}));
}

TEST_F(BridgeDiagnose, NetworkStillComingUp) {
  // With both the wireless name and the default route gone, the network step reads as a machine
  // still booting. The server row fails too, although no closed address is configured here.
  w.wlan.ssid.reset();
  w.sys.default_route = false;
  w.set_up(UID, PW);
  Json d = run();
  EXPECT_EQ(rows(d)[0], "network fail 网络还没就绪,像刚开机");
  EXPECT_EQ(rows(d)[1], "server fail 127.0.0.1 连不上");
  EXPECT_EQ(d["exit"], "net_down");
}

TEST_F(BridgeDiagnose, OfflineWithTheRightPasswordLogsInAndSettles) {
  w.set_up(UID, PW);
  w.portal.add_account(UID, PW);
  build_tasks();
  Json d = run();
  EXPECT_EQ(rows(d)[2], "credential ok 密码对,顺手把网登上了 ✓");
  EXPECT_EQ(rows(d)[3], "task ok 2 项任务都在岗");
  EXPECT_EQ(d["exit"], "ok");
  EXPECT_EQ(d["verdict"], "一切正常,网是通的");
  EXPECT_EQ(w.portal.session(), UID);
  EXPECT_EQ(w.payloads("net:state"), (std::vector<Json>{Json{{"state", "logged_in"}, {"ssid", "CampusNet"}}}));
  EXPECT_EQ(ensure::load_state().last_settle_date, timeutil::date_str(w.clock.now()));
}

TEST(BridgeDiagnoseCases, CredentialOutcomes) {
  struct Case {
    const char* name;
    bool stored;
    std::optional<std::string> session;
    std::optional<LoginAnswer> answer;
    bool tasks;
    std::string row;
    std::string exit, verdict;
    std::string reason;
  } cases[] = {
      {"no password", false, std::nullopt, std::nullopt, true, "credential fail 还没存密码,先去填一次", "login",
       "密码还没存,先去填一次", ""},
      {"someone else online", true, std::string("2019000009"), std::nullopt, true,
       "credential fail 线上是别人的学号(2019…0009),登录一次换回自己", "login", "线上是别人的号,登录一次换回自己", ""},
      {"online as us", true, std::string(UID), std::nullopt, true, "credential ok 在线,学号一致 ✓", "ok",
       "一切正常,网是通的", ""},
      {"throttled, tasks in place", true, std::nullopt, LoginAnswer::throttled, true,
       "credential skip 被节流了,密码没能当场验证", "ok", "被节流了,没能验完;稍等几分钟再来一次", ""},
      {"throttled, task absent", true, std::nullopt, LoginAnswer::throttled, false,
       "credential skip 被节流了,密码没能当场验证", "task_blocked", platform::wording().task_blocked_verdict, ""},
      {"wrong password", true, std::nullopt, LoginAnswer::wrong_password, true, "credential fail 密码不对,改一下再试",
       "login", "凭据有问题,去登录页改一下", "wrong_password"},
      {"not a portal answer", true, std::nullopt, LoginAnswer::not_jsonp, true,
       "credential fail 认证服务器返回了不认识的格式", "app_fault", "认证服务器回了不认识的格式", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::BridgeWorld w;
    if (c.stored)
      w.set_up(UID, PW);
    else
      w.configure(Json{{"uid", UID}});
    w.portal.add_account(UID, PW);
    if (c.session) w.portal.set_session(*c.session);
    if (c.answer) w.portal.set_login_answer(*c.answer, 3);
    if (c.tasks) selfheal::reconcile(w.ports, config::load());
    size_t logins_before = w.portal.count("/drcom/login");
    Json d = w.call("diagnose")["data"];
    const Json& step = d["steps"][2];
    EXPECT_EQ(step["key"].get<std::string>() + " " + step["state"].get<std::string>() + " " +
                  step["detail"].get<std::string>(),
              c.row);
    EXPECT_EQ(d["exit"], c.exit);
    EXPECT_EQ(d["verdict"], c.verdict);
    if (c.reason.empty())
      EXPECT_FALSE(step.contains("reason"));
    else
      EXPECT_EQ(step["reason"], c.reason);
    if (c.session) {
      EXPECT_EQ(w.portal.count("/drcom/login"), logins_before);  // no login when online
    }
  }
}

TEST_F(BridgeDiagnose, SwitchOffCrashesDegradedStoreAndAFailingToast) {
  w.set_up(UID, PW, Json{{"master", false}});
  w.portal.add_account(UID, PW);
  w.portal.set_session(UID);
  crashlog::record_trace("one");
  crashlog::record_trace("two");
  w.creds.fail_read = w.creds.fail_write = "store locked";  // the backup takes over
  w.toaster.answer = {std::nullopt, {{platform::Channel::service, "D-Bus", platform::Outcome::refused, "denied"}}, {}};
  Json d = run();
  EXPECT_EQ(rows(d)[3], "task skip 总开关关着,自动化本来就没开");
  EXPECT_EQ(rows(d)[4], "app fail 凭据库降级中(备份接管,不影响自动登录);最近有 2 次崩溃记录");
  EXPECT_EQ(rows(d)[5], std::string("notify fail ") + platform::wording().notify_test_failed);
  EXPECT_EQ(d["exit"], "app_fault");
  EXPECT_EQ(d["verdict"], "若纳自己出了点问题,带着结论反馈给开发者");
}
