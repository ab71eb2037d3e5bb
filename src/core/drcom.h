#pragma once
// Dr.COM web portal client: login (JSONP answers), the session's account,
// logout, and the judging of rejections. Never raises for network or portal
// failures: they come back as verdicts, nullopt or log lines.
//
// The login URL carries the password in its query, so it is built, sent and
// dropped inside login_ex: it never reaches a LoginResult, a log line or an
// error text.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/operators.h"
#include "base/json.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/ports.h"

namespace ronavi::drcom {

inline constexpr const char* LOGIN_PATH = "/drcom/login";
inline constexpr const char* CHKSTATUS_PATH = "/drcom/chkstatus";
inline constexpr const char* UA =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/148.0.0.0 "
    "Safari/537.36";
inline constexpr double LOGIN_TIMEOUT = 10;
inline constexpr double CHKSTATUS_TIMEOUT = 5;
inline constexpr double LOGOUT_TIMEOUT = 5;
// The longest wait any caller sleeps for a throttled login.
inline constexpr int WAITSEC_CAP = 30;

// What one login came to: unexpected is an answer we cannot read.
enum class Verdict { success, rejected, unexpected, unreachable };
// The word stored in results and logs.
const char* to_text(Verdict v);

inline constexpr const char* MSG_REJECTED_EMPTY = "密码可能改过了";
inline constexpr const char* MSG_UNEXPECTED = "认证服务器返回了不认识的格式";
inline constexpr const char* MSG_UNREACHABLE = "够不着认证服务器";

// Rejection kinds.
inline constexpr const char* WRONG_ACCOUNT = "wrong_account";
inline constexpr const char* WRONG_PASSWORD = "wrong_password";
inline constexpr const char* BOUND = "bound";
inline constexpr const char* LIMIT_USERS = "limit_users";
inline constexpr const char* THROTTLED = "throttled";

// Kind -> code used in the keep-online run's failure data.
inline const std::map<std::string, std::string> REJ_CODE = {
    {WRONG_ACCOUNT, "error1"},    {WRONG_PASSWORD, "error2"}, {BOUND, "bind"},
    {LIMIT_USERS, "limit_users"}, {THROTTLED, "throttled"},
};

// The result of one portal login.
struct LoginResult {
  Verdict result;
  std::string msg;                   // portal text (rejected) or our own text
  Json payload;                      // the answer's object (success, rejected), else null
  std::optional<int> http;           // status of the answer; nullopt: no answer
  std::optional<long long> waitsec;  // seconds the portal asks to wait; nullopt: not throttled

  bool ok() const { return result == Verdict::success; }
  // {"result", "msg", "payload", "http", "waitsec"} in that order.
  Json to_json() const;
};

LoginResult unreachable_result();

// Code points kept of a portal text wherever it is stored or shown.
inline constexpr size_t PORTAL_TEXT_MAX = 300;

// `text` with the password, raw, percent-encoded (either case of hex) and
// plus-encoded, replaced by "***".
std::string redact(std::string_view text, std::string_view password);
// A portal text fit to store, log or show: redacted, account numbers
// masked, cut to PORTAL_TEXT_MAX code points.
std::string portal_text(std::string_view text, std::string_view password);

// The login URL. `now` (Unix seconds) defaults to the system clock.
std::string build_login_url(std::string_view base, std::string_view uid, std::string_view password,
                            std::string_view op = DEFAULT_OPERATOR, std::optional<double> now = std::nullopt);

// One login. Never throws for network or protocol failures.
LoginResult login_ex(const platform::Ports& ports, std::string_view base, std::string_view uid,
                     std::string_view password, std::string_view op = DEFAULT_OPERATOR, double timeout = LOGIN_TIMEOUT);

// The JSONP object of a portal answer: from the first "({" whose line holds
// a later "})" to the last "})" on that line. nullopt when there is none or
// it is not a JSON object.
std::optional<Json> parse_jsonp(std::string_view body);

// Seconds the portal asks to wait (> 0), from the payload's waitsec /
// waittime / wait, else from a wait hint in the text; nullopt: not throttled.
std::optional<long long> parse_waitsec(const Json& payload, std::string_view msg);

// A rejection kind, or nullopt for an unclassified rejection. Throttling
// is judged first so that a throttling text is never taken for a wrong
// password.
std::optional<std::string> classify_rejection(std::string_view msg, std::optional<long long> waitsec = std::nullopt,
                                              const Json& payload = nullptr);

// The user text of a kind; `fallback` for none or an unknown kind.
std::string rejection_text(const std::optional<std::string>& kind, std::string_view fallback);

// The account of the portal's current session for this machine, or nullopt.
std::optional<std::string> chkstatus_uid(const platform::Ports& ports, std::string_view base,
                                         double timeout = CHKSTATUS_TIMEOUT);

// The logout URL the portal page declares, always on the portal's own host
// over http; nullopt when the page declares none or a path that does not
// begin with "/".
std::optional<std::string> parse_logout_endpoint(std::string_view portal_html, std::string_view base);

// Sends the logout request; returns the endpoint used (also when the request
// failed), nullopt when the page declares none. Whether the session really
// ended is for the caller to probe.
std::optional<std::string> logout(const platform::Ports& ports, std::string_view portal_html, std::string_view base,
                                  double timeout = LOGOUT_TIMEOUT);

// The operator table the portal page carries: name -> suffix.
std::map<std::string, std::string> parse_operators(std::string_view portal_html);

// A short name of why a request failed, for log lines ("refused",
// "read_timeout", "http-status", ...). Never the URL.
std::string failure_kind(const platform::HttpResponse& resp);
// True when the request failed, an error status (400 and above) included.
bool request_failed(const platform::HttpResponse& resp);

}  // namespace ronavi::drcom
