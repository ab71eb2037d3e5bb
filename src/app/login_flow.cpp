#include "app/login_flow.h"

#include <optional>

#include "app/envelope.h"
#include "app/json_fields.h"
#include "core/config.h"
#include "core/crashlog.h"
#include "core/logsetup.h"
#include "core/operators.h"
#include "core/runstate.h"
#include "base/pyrepr.h"
#include "base/utf8.h"
#include "core/vault.h"

namespace ronavi::app::login_flow {
namespace {

const Logger LOG{"ronavi.app.api"};

constexpr const char* MSG_NOT_STORED = "还没存过密码,先填一次";
constexpr const char* MSG_NO_SID = "先填学号,再开启";
constexpr const char* MSG_BEFORE_OPEN = "还没到开门时间(06:50),明早开门后第一次自动登录会真验证";
constexpr const char* MSG_HALFWAY = "验证做到一半网络够不着了,密码先存着,明早首试见真章";
constexpr const char* FALLBACK_STORED = "密码可能改过了,改下面的密码再试";
constexpr const char* FALLBACK_NOT_LOGGED_IN = "密码被服务器拒绝了,核对一下再试";
constexpr const char* FALLBACK_ONLINE = "密码被服务器拒绝了";
constexpr const char* MSG_CANCELLED = "已停下,这次什么都没存";
constexpr const char* REASON_CANCELLED = "cancelled";

Json cancelled_answer() {
  LOG.info("api.login: 用户停止等待,本次不存");
  return envelope::err(envelope::NET_UNREACHABLE, MSG_CANCELLED, REASON_CANCELLED);
}

// A submitted login's facts, shared by its branches.
struct Submit {
  // Both are references, so a Submit must not outlive the call that built it.
  Bridge& api;
  const Json& cfg;
  std::string uid, password, op;
  // The configured account and its vault password, read before anything new is stored, so that
  // verify_online can still hand them to _restore_network after a failed attempt.
  std::string old_uid;
  std::optional<std::string> old_pw;
};

Json success_data(const char* result, const std::string& uid, int attempts, bool verified) {
  return Json{{"result", result}, {"uid", drcom::mask_uid(uid)}, {"attempts", attempts}, {"verified", verified}};
}

// For verdicts other than success, rejected and unreachable. The password is not stored on this
// path.
Json other_failure(const drcom::LoginResult& v) {
  return envelope::err(envelope::INTERNAL, v.msg.empty() ? std::string(drcom::MSG_UNEXPECTED) : v.msg);
}

bool before_open(Bridge& api) { return ensure::before_anchor(api.now()); }

// The page's sid as text: a number typed into a numeric field counts too.
std::string sid_of(const Json& p) {
  // The number 20231234 becomes "20231234". A fraction such as 1.5, or another type, gives an
  // empty string, which submitted_credential replaces with the configured uid.
  auto it = p.find("sid");
  if (it == p.end()) return {};
  if (it->is_string()) return utf8::trim(it->get<std::string>());
  if (it->is_number_integer()) return it->dump();
  return {};
}

// Stores and answers one of the storing outcomes; the vault's refusal
// replaces the answer.
Json store_and_answer(Submit& s, bool verified, const loginretry::RetryOutcome& o, const char* result,
                      const Json* error_answer) {
  Bridge::Stored st = s.api.store_credential(s.cfg, s.uid, s.op, s.password, verified);
  if (!st.cfg) return envelope::err(envelope::INTERNAL, envelope::vault_unavailable_msg());
  if (verified) s.api.settle(*st.cfg, s.uid, o.attempts);
  if (error_answer) return *error_answer;
  Json d = success_data(result, s.uid, o.attempts, verified);
  d["task_ok"] = st.task_ok;
  if (!verified) d["reason"] = envelope::BEFORE_OPEN;
  return envelope::ok(d);
}

Json state_not_logged_in(Submit& s) {
  loginretry::RetryOutcome o = s.api.attempt_login(s.cfg, s.uid, s.password, s.op);
  const drcom::LoginResult& v = o.verdict;
  if (v.result == drcom::Verdict::success) return store_and_answer(s, true, o, "success", nullptr);
  if (s.api.login_cancelled()) return cancelled_answer();
  if (v.result == drcom::Verdict::rejected) {
    if (before_open(s.api)) return store_and_answer(s, false, o, "stored", nullptr);
    return envelope::rejection_envelope(v.msg, v.waitsec, FALLBACK_NOT_LOGGED_IN);
  }
  if (v.result == drcom::Verdict::unreachable) {
    Json e = envelope::err(envelope::NET_UNREACHABLE, MSG_UNREACHABLE);
    return store_and_answer(s, false, o, "stored", &e);
  }
  return other_failure(v);
}

Json verify_online(Submit& s) {
  loginretry::RetryOutcome o = s.api.verify_login_once(s.cfg, s.uid, s.password, s.op);
  const drcom::LoginResult& v = o.verdict;
  if (v.result == drcom::Verdict::success) return store_and_answer(s, true, o, "success", nullptr);
  bool restored = s.api.restore_network(s.cfg, s.old_uid, s.uid, s.old_pw);
  if (v.result == drcom::Verdict::rejected) {
    if (before_open(s.api)) return store_and_answer(s, false, o, "stored", nullptr);
    return envelope::rejection_envelope(v.msg, v.waitsec, FALLBACK_ONLINE, envelope::restore_suffix(restored));
  }
  if (v.result == drcom::Verdict::unreachable) {
    Json e = envelope::err(envelope::NET_UNREACHABLE, MSG_HALFWAY);
    return store_and_answer(s, false, o, "stored", &e);
  }
  return other_failure(v);
}

// The verification ladder: log the online session out, wait for the
// portal to show it, then the real login decides.
Json state_logged_in(Submit& s) {
  std::optional<std::string> who = s.api.online_uid(s.cfg);
  Json ev{{"phase", "logging_out"}};
  if (who && *who != s.uid) ev["online_uid"] = drcom::mask_uid(*who);
  s.api.progress(ev);
  auto flip = s.api.logout_and_wait_flip(s.cfg);
  if (flip.first && !flip.second) {
    LOG.info("api.login: 注销首次未见翻转,重试一次");
    flip = s.api.logout_and_wait_flip(s.cfg);
  }
  if (!flip.first)
    LOG.info("api.login: 门户无注销端点,跳过注销,直接尝试真登");
  else if (!flip.second)
    LOG.warning("api.login: 注销两次 12s 都未翻转,按拍板仍尝试真登(不降级)");
  return verify_online(s);
}

Json state_offline(Submit& s) {
  Json e = envelope::err(envelope::NET_UNREACHABLE, MSG_UNREACHABLE);
  // No login was tried, so a default outcome is passed. Its attempt count is not read, since an
  // unverified result with an error answer returns before that.
  return store_and_answer(s, false, loginretry::RetryOutcome{}, "stored", &e);
}

}  // namespace

Json stored_credential(Bridge& api, const Json& cfg) {
  std::string uid = config::typed(cfg).uid;
  std::optional<std::string> pw;
  if (!uid.empty()) pw = vault::get_password(api.ports, uid);
  if (!pw || pw->empty()) return envelope::err(envelope::NOT_CONFIGURED, MSG_NOT_STORED);

  api.progress(Json{{"phase", "probe"}});
  detect::ProbeResult p = api.probe(cfg);
  if (p.state == detect::ProbeState::logged_in) {
    std::optional<std::string> who = api.online_uid(cfg);
    if (!who || *who == uid) {
      api.settle(cfg, uid, 0);
      bool verified = ensure::load_state().cred_verified;
      return envelope::ok(success_data("already", uid, 0, verified));
    }
    LOG.info("api: 线上是他人学号(" + drcom::mask_uid(*who) + "),不报 already,改走真登录");
  } else if (p.state != detect::ProbeState::not_logged_in) {
    return envelope::err(envelope::NET_UNREACHABLE, MSG_UNREACHABLE);
  }

  if (api.login_cancelled()) return cancelled_answer();
  loginretry::RetryOutcome o = api.attempt_login(cfg, uid, *pw, config::operator_of(cfg));
  const drcom::LoginResult& v = o.verdict;
  if (v.result == drcom::Verdict::success) {
    api.settle(cfg, uid, o.attempts);
    return envelope::ok(success_data("success", uid, o.attempts, true));
  }
  if (api.login_cancelled()) return cancelled_answer();
  if (v.result == drcom::Verdict::rejected) {
    if (before_open(api)) return envelope::err(envelope::AUTH_REJECTED, MSG_BEFORE_OPEN, envelope::BEFORE_OPEN);
    return envelope::rejection_envelope(v.msg, v.waitsec, FALLBACK_STORED);
  }
  if (v.result == drcom::Verdict::unreachable) return envelope::err(envelope::NET_UNREACHABLE, MSG_UNREACHABLE);
  return other_failure(v);
}

Json submitted_credential(Bridge& api, const Json& cfg, const std::string& sid, const std::string& password,
                          const Json& payload) {
  std::string op = text(payload, "operator");
  if (!drcom::is_known_operator(op)) op = config::operator_of(cfg);
  std::string uid = sid.empty() ? config::typed(cfg).uid : sid;
  if (uid.empty()) return envelope::err(envelope::NOT_CONFIGURED, MSG_NO_SID);

  Submit s{api, cfg, uid, password, op, config::typed(cfg).uid, std::nullopt};
  if (!s.old_uid.empty()) s.old_pw = vault::get_password(api.ports, s.old_uid);

  api.progress(Json{{"phase", "probe"}});
  detect::ProbeResult p = api.probe(cfg);
  LOG.warning("api.login[diag submit]: uid=" + drcom::mask_uid(uid) + " net_state=" + detect::to_text(p.state) +
              " net_detail=" + p.detail + " ssid=" + (p.ssid ? *p.ssid : std::string("None")) + " server=" + p.server);
  // A stop while the probe ran: nothing was sent or stored yet.
  if (api.login_cancelled()) return cancelled_answer();
  if (p.state == detect::ProbeState::not_logged_in) return state_not_logged_in(s);
  if (p.state == detect::ProbeState::logged_in) return state_logged_in(s);
  return state_offline(s);
}

Json login(Bridge& api, const Json& payload) {
  try {
    api.begin_login();
    Json cfg = config::load();
    Json p = payload.is_object() ? payload : Json::object();
    std::string sid = sid_of(p);
    std::string password = text(p, "password");
    if (!password.empty()) return submitted_credential(api, cfg, sid, password, p);
    return stored_credential(api, cfg);
  } catch (const std::exception& e) {
    LOG.exception("api.login", crashlog::format_trace(e));
  } catch (...) {
    LOG.error("api.login");
  }
  return envelope::err(envelope::INTERNAL, MSG_FAILED);
}

}  // namespace ronavi::app::login_flow
