// The window's login against the portal simulator over loopback, every
// path: first setup, a wrong then a right password, throttling, a session
// online that is logged out and put back, before the opening time, an
// unreachable portal and a vault that cannot store.

#include <gtest/gtest.h>

#include <filesystem>

#include "app/envelope.h"
#include "core/runstate.h"
#include "base/files.h"
#include "support/bridge_world.h"

using namespace ronavi;
using sim::LoginAnswer;

namespace {

// Sends "login" calls as the window does and checks the answer together with what it leaves in the
// vault, the config, the state and the portal. A call with a number and password tries new
// credentials, and the outcome decides whether they are stored; a call without a payload uses the
// stored account. Tests prepare the config first, then the portal's accounts, session or forced
// answer, and then submit. Request counts and progress events show which path was taken.
const char* UID = "2023123456";
const char* OLD = "2023000001";
const char* PW = "Right+pw#1";
const char* OLD_PW = "old-secret-9";

class BridgeLogin : public ::testing::Test {
 protected:
  test::BridgeWorld w;
  sim::Portal& portal() { return w.portal.portal(); }
  // An empty operator is left out of the payload, so the call sees a missing key and not an empty
  // choice.
  Json submit(const std::string& sid, const std::string& pw, const std::string& op = "") {
    Json p{{"sid", sid}, {"password", pw}};
    if (!op.empty()) p["operator"] = op;
    return w.call("login", p);
  }
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& p : w.payloads("login:progress")) out.push_back(p["phase"].get<std::string>());
    return out;
  }
  // No file of the data directory and no log line holds the password.
  void expect_secret_nowhere(const std::string& secret) {
    // Searches the raw bytes of each regular file, so a password kept in encrypted form does not
    // match. A file that cannot be read counts as empty.
    for (const auto& e : std::filesystem::recursive_directory_iterator(w.dir.path())) {
      if (!e.is_regular_file()) continue;
      auto bytes = files::read(e.path()).value_or("");
      EXPECT_EQ(bytes.find(secret), std::string::npos) << e.path();
    }
    for (const auto& l : w.logs.lines()) EXPECT_EQ(l.find(secret), std::string::npos) << l;
  }
  // Reads the config anew on each use. An empty string means that no number has been saved.
  std::string stored_uid() { return config::load()["uid"].get<std::string>(); }
};

}  // namespace

TEST_F(BridgeLogin, FirstSetupVerifiesStoresSettlesAndBuildsTheTasks) {
  w.configure();
  w.portal.add_account(std::string(UID) + "@dx", PW);
  Json r = submit(UID, PW, "校园电信");
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(
      r["data"],
      (Json{{"result", "success"}, {"uid", "2023…3456"}, {"attempts", 1}, {"verified", true}, {"task_ok", true}}));
  EXPECT_EQ(vault::get_password(w.ports, UID), PW);
  Json cfg = config::load();
  EXPECT_EQ(cfg["uid"], UID);
  EXPECT_EQ(cfg["operator"], "校园电信");
  ensure::RunState st = ensure::load_state();
  EXPECT_TRUE(st.cred_verified);
  EXPECT_EQ(st.last_settle_date, timeutil::date_str(w.clock.now()));
  EXPECT_EQ(w.store.tasks.count("Ronavi"), 1u);
  EXPECT_EQ(w.store.tasks.count("Ronavi-Boot"), 1u);
  EXPECT_EQ(phases(), (std::vector<std::string>{"probe", "requesting"}));
  EXPECT_EQ(w.payloads("login:progress")[1], (Json{{"phase", "requesting"}, {"attempt", 1}, {"attempts", 3}}));
  EXPECT_EQ(w.payloads("schedule:changed"),
            (std::vector<Json>{Json{{"master", true}, {"trigger_time", "07:00"}, {"task_ok", true}}}));
  EXPECT_EQ(w.spawned, (std::vector<std::string>{"ronavi-risk-window"}));
  EXPECT_EQ(w.toaster.shown(), 0u);  // the success toast is for unattended runs
  expect_secret_nowhere(PW);
}

TEST_F(BridgeLogin, WrongPasswordStoresNothingThenTheRightOneIsStored) {
  w.configure();
  w.portal.add_account(UID, PW);
  Json r = submit(UID, "wrong-pw");
  EXPECT_EQ(
      r,
      (Json{
          {"ok", false}, {"code", "AUTH_REJECTED"}, {"message", "密码不对,改一下再试"}, {"reason", "wrong_password"}}));
  EXPECT_EQ(w.portal.count("/drcom/login"), 3u);  // the whole budget
  EXPECT_EQ(phases(),
            (std::vector<std::string>{"probe", "requesting", "retrying", "requesting", "retrying", "requesting"}));
  EXPECT_EQ(w.sleeper.sleeps, (std::vector<double>{5, 5}));
  EXPECT_EQ(vault::get_password(w.ports, UID), std::nullopt);
  EXPECT_EQ(stored_uid(), "");
  EXPECT_TRUE(w.store.tasks.empty());

  r = submit(UID, PW);
  EXPECT_EQ(r["data"]["result"], "success");
  EXPECT_EQ(vault::get_password(w.ports, UID), PW);
  expect_secret_nowhere("wrong-pw");
}

TEST_F(BridgeLogin, ThrottledThroughTheBudgetAnswersTheWaitAndStoresNothing) {
  w.configure();
  w.portal.set_login_answer(LoginAnswer::throttled, 8);
  Json r = submit(UID, PW);
  EXPECT_EQ(r["code"], "AUTH_REJECTED");
  EXPECT_EQ(r["message"], "校园网侧让等 8 秒再试");
  EXPECT_EQ(r["reason"], "throttled");
  EXPECT_EQ(w.payloads("login:progress")[2],
            (Json{{"phase", "throttled"}, {"waitsec", 8}, {"attempt", 1}, {"attempts", 3}}));
  EXPECT_EQ(vault::get_password(w.ports, UID), std::nullopt);
}

TEST(BridgeLoginLadder, OnlineSessionIsLoggedOutAndTheOldAccountPutBackOnFailure) {
  struct Case {
    bool old_stored;
    const char* suffix;
    std::optional<std::string> session_after;
  } cases[] = {
      {true, ";已用旧密码把网接回来了,改对再点一次", std::string(OLD)},
      {false, ";网先断着,输对马上通", std::nullopt},
  };
  for (const auto& c : cases) {
    test::BridgeWorld w;
    if (c.old_stored)
      w.set_up(OLD, OLD_PW);
    else
      w.configure(Json{{"uid", OLD}});
    w.portal.add_account(OLD, OLD_PW);
    w.portal.add_account(UID, PW);
    w.portal.set_session("2019000009");  // someone else's session
    Json r = w.call("login", Json{{"sid", UID}, {"password", "bad"}});
    EXPECT_EQ(r["message"], std::string("密码不对,改一下再试") + c.suffix) << r.dump();
    EXPECT_EQ(r["reason"], "wrong_password");
    EXPECT_EQ(w.portal.session(), c.session_after);
    EXPECT_EQ(w.portal.count("/drcom/logout"), 1u);
    auto prog = w.payloads("login:progress");
    ASSERT_GE(prog.size(), 2u);
    EXPECT_EQ(prog[1], (Json{{"phase", "logging_out"}, {"online_uid", "2019…0009"}}));
    EXPECT_EQ(w.sleeper.sleeps.front(), 1.0);  // the flip was seen at the first look
    EXPECT_EQ(vault::get_password(w.ports, UID), std::nullopt);
    EXPECT_EQ(config::load()["uid"], OLD);
  }
}

TEST_F(BridgeLogin, LadderVerifiesAndMovesTheCredentialToTheNewNumber) {
  w.set_up(OLD, OLD_PW);
  w.portal.add_account(UID, PW);
  w.portal.set_session(OLD);
  Json r = submit(UID, PW);
  EXPECT_EQ(r["data"]["result"], "success") << r.dump();
  EXPECT_EQ(w.portal.session(), UID);
  EXPECT_EQ(vault::get_password(w.ports, UID), PW);
  EXPECT_EQ(vault::get_password(w.ports, OLD), std::nullopt);
  EXPECT_EQ(stored_uid(), UID);
}

TEST_F(BridgeLogin, ThrottledVerificationAfterLogoutIsNeverASuccess) {
  w.configure();
  w.portal.set_session(UID);
  w.portal.set_login_answer(LoginAnswer::throttled, 5);
  Json r = submit(UID, PW);
  EXPECT_EQ(r["message"], "校园网侧让等 5 秒再试;网先断着,输对马上通");
  EXPECT_EQ(w.portal.count("/drcom/login"), 3u);  // one request and two make-ups
  std::vector<Json> throttled;
  for (const auto& p : w.payloads("login:progress"))
    if (p["phase"] == "throttled") throttled.push_back(p);
  EXPECT_EQ(throttled, (std::vector<Json>(2, Json{{"phase", "throttled"}, {"waitsec", 5}})));
  EXPECT_EQ(vault::get_password(w.ports, UID), std::nullopt);
}

TEST_F(BridgeLogin, BeforeTheOpeningTimeARejectionStoresUnverified) {
  w.clock.set(test::local_at(2026, 12, 21, 6, 30));
  w.configure();
  w.portal.set_login_answer(LoginAnswer::wrong_password);
  Json r = submit(UID, PW);
  EXPECT_EQ(r["data"], (Json{{"result", "stored"},
                             {"uid", "2023…3456"},
                             {"attempts", 1},
                             {"verified", false},
                             {"task_ok", true},
                             {"reason", "before_open"}}))
      << r.dump();
  EXPECT_EQ(vault::get_password(w.ports, UID), PW);
  EXPECT_FALSE(ensure::load_state().cred_verified);
  EXPECT_FALSE(ensure::load_state().last_settle_date);

  // The stored path before the opening time says so too.
  r = w.call("login");
  EXPECT_EQ(r, (Json{{"ok", false},
                     {"code", "AUTH_REJECTED"},
                     {"message", "还没到开门时间(06:50),明早开门后第一次自动登录会真验证"},
                     {"reason", "before_open"}}));
}

TEST(BridgeLoginOffline, UnreachableOrWaitingStoresUnverified) {
  for (bool waiting : {false, true}) {
    test::BridgeWorld w;
    if (waiting) {
      w.wlan.ssid.reset();
      w.sys.default_route = false;
      w.configure();
    } else {
      w.configure(Json{{"url", test::PortalFixture::closed_base_url()}});
    }
    Json r = w.call("login", Json{{"sid", UID}, {"password", PW}});
    EXPECT_EQ(r, (Json{{"ok", false}, {"code", "NET_UNREACHABLE"}, {"message", "现在够不着校园网"}}));
    EXPECT_EQ(vault::get_password(w.ports, UID), PW);
    EXPECT_FALSE(ensure::load_state().cred_verified);
    EXPECT_EQ(w.portal.count("/drcom/login"), 0u);
  }
}

TEST_F(BridgeLogin, VaultThatCannotStoreLeavesConfigAndStateAlone) {
  w.configure();
  w.portal.add_account(UID, PW);
  w.creds.fail_write = "store locked";
  w.protector.fail_protect = true;
  Json r = submit(UID, PW);
  EXPECT_EQ(r, (Json{{"ok", false}, {"code", "INTERNAL"}, {"message", app::envelope::vault_unavailable_msg()}}));
  EXPECT_EQ(stored_uid(), "");
  EXPECT_FALSE(ensure::load_state().cred_verified);
  EXPECT_TRUE(w.logs.contains("api.login: 凭据存储失败"));
  expect_secret_nowhere(PW);
}

TEST_F(BridgeLogin, StoredPathAnswers) {
  EXPECT_EQ(w.call("login"), (Json{{"ok", false}, {"code", "NOT_CONFIGURED"}, {"message", "还没存过密码,先填一次"}}));
  EXPECT_EQ(w.call("login", Json{{"password", PW}}),
            (Json{{"ok", false}, {"code", "NOT_CONFIGURED"}, {"message", "先填学号,再开启"}}));
  EXPECT_TRUE(w.events.empty());

  w.set_up(UID, PW);
  w.portal.add_account(UID, PW);
  w.portal.set_session(UID);
  Json r = w.call("login");
  EXPECT_EQ(r["data"], (Json{{"result", "already"}, {"uid", "2023…3456"}, {"attempts", 0}, {"verified", false}}));
  EXPECT_EQ(w.portal.count("/drcom/login"), 0u);
  EXPECT_EQ(ensure::load_state().last_result->tries, 0);

  // Someone else online: a real login with our account, no logout.
  w.portal.set_session("2019000009");
  r = w.call("login");
  EXPECT_EQ(r["data"]["result"], "success");
  EXPECT_EQ(w.portal.count("/drcom/logout"), 0u);
  EXPECT_EQ(w.portal.session(), UID);

  w.portal.set_session(std::nullopt);
  w.portal.set_login_answer(LoginAnswer::unclassified);
  r = w.call("login");
  EXPECT_EQ(r["message"], "ldap auth error");
  EXPECT_FALSE(r.contains("reason"));
}

// The page's "stop waiting": honoured between portal requests; what the
// portal did not accept is not stored, even where the branch would store it
// unverified (an unreachable portal).
TEST(BridgeLoginCancel, StopLeavesNothingStored) {
  struct Case {
    const char* name;
    bool closed_portal;  // unreachable: the branch would store unverified
    bool throttled;      // the stop comes during the portal's wait
    bool stop_at_probe;  // else at the first pause between attempts
    size_t logins;
  } cases[] = {
      {"stop while the probe runs, portal unreachable", true, false, true, 0},
      {"stop in the portal's throttle wait", false, true, false, 1},
      {"stop in the pause after a wrong password", false, false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::BridgeWorld w;
    if (c.closed_portal)
      w.configure(Json{{"url", test::PortalFixture::closed_base_url()}});
    else
      w.configure();
    w.portal.add_account(UID, PW);
    if (c.throttled) w.portal.set_login_answer(LoginAnswer::throttled, 8);
    if (c.stop_at_probe)
      w.api->set_event_sink([&](const std::string& type, const Json& p) {
        if (type == "login:progress" && p["phase"] == "probe") w.bridge().cancel_login();
      });
    else
      w.sleeper.on_sleep = [&](double) { w.bridge().cancel_login(); };
    Json r = w.call("login", Json{{"sid", UID}, {"password", "wrong-pw"}});
    EXPECT_EQ(r, (Json{{"ok", false},
                       {"code", "NET_UNREACHABLE"},
                       {"message", "已停下,这次什么都没存"},
                       {"reason", "cancelled"}}));
    EXPECT_EQ(w.portal.count("/drcom/login"), c.logins);
    EXPECT_EQ(vault::get_password(w.ports, UID), std::nullopt);
    EXPECT_EQ(config::load()["uid"], "");
    EXPECT_TRUE(w.store.tasks.empty());
  }
}

TEST(BridgeLoginCancel, ALaterLoginIsNotStoppedByAnEarlierStop) {
  test::BridgeWorld w;
  w.configure();
  w.portal.add_account(UID, PW);
  w.call("loginCancel");
  Json r = w.call("login", Json{{"sid", UID}, {"password", PW}});
  EXPECT_EQ(r["data"]["result"], "success") << r.dump();
  EXPECT_EQ(vault::get_password(w.ports, UID), PW);
}
