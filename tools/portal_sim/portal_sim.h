#pragma once
// Campus portal simulator: a model of the web-authentication portal that the
// client talks to (portal page, JSONP login, session status, logout), with
// switches that make it misbehave. Served over loopback by PortalServer.
// Everything is kept in memory; nothing (least of all a password) is written
// to disk.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "platform/http_server.h"
#include "sim_common.h"

namespace ronavi::sim {

// How /drcom/login answers.
enum class LoginAnswer {
  normal,          // check the account and password
  accept_any,      // success for any account
  wrong_account,   // msga "userid error1"
  wrong_password,  // msga "userid error2"
  bound,           // msga "bind userid error1"
  limit_users,     // msga "Limit Users Err."
  throttled,       // waitsec > 0: a `waitsec` field; 0: only the hint "请稍后再试"
  throttled_text,  // the wait only in the text: "请等待<n>秒后再试"
  unclassified,    // msga "ldap auth error"
  not_jsonp,       // an HTML error page
  split_jsonp,     // the JSONP object broken over two lines
};

const char* login_answer_name(LoginAnswer a);
std::optional<LoginAnswer> login_answer_from(std::string_view name);

// Replaces the answer of one path.
struct Fault {
  enum class Kind {
    status,    // this HTTP status, with `body` (a short page when empty)
    silent,    // accept the connection, never answer
    hang_up,   // close the connection without a byte
    redirect,  // 302 to `location`
    body,      // 200 with `body` sent as it is (bytes)
    stream,    // 200 with `body` repeated to `size` bytes, streamed (never held whole)
    drip,      // 200 with `body` one byte every `interval` seconds, forever
  };
  Kind kind = Kind::status;
  int status = 500;
  std::string body;
  std::string location;
  int times = -1;              // answers left; -1: until cleared
  long long size = 1ll << 30;  // stream: bytes in all
  double interval = 1.0;       // drip: seconds between bytes
};

struct RequestRecord {
  std::string method;
  std::string target;  // path and raw query as they arrived
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> params;  // decoded, in order
  platform::HttpHeaders headers;
  std::string body;

  // First decoded parameter of this name.
  std::optional<std::string> param(std::string_view name) const;
  std::optional<std::string> header(std::string_view name) const;
};

// Decodes an application/x-www-form-urlencoded query ("+" is a space).
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);
// UTF-8 to GBK, as the portal sends its pages.
std::string to_gbk(std::string_view utf8);

class Portal {
 public:
  static constexpr const char* LOGOUT_PATH = "/drcom/logout";

  Portal() = default;

  // Accounts as the portal knows them: "uid" or "uid@dx" (operator suffix).
  void add_account(const std::string& account, const std::string& password);
  // The online session's account (nullopt: nobody online). May be an account
  // the portal does not list: someone else's session.
  void set_session(std::optional<std::string> account);
  std::optional<std::string> session() const;

  // The answer of every login from now on.
  void set_login_answer(LoginAnswer a, int waitsec = 0);
  // One-off answers, used in order before the standing one.
  void push_login_answer(LoginAnswer a, int waitsec = 0);

  // Faults by path ("/", "/drcom/login", "/drcom/chkstatus", LOGOUT_PATH, ...).
  void set_fault(const std::string& path, Fault f);
  void clear_fault(const std::string& path);
  void clear_faults();

  // Port that the logged-in page declares as `authlogoutport` (the serving
  // port unless set).
  void set_logout_port(int port);
  void set_serving_port(int port);

  // Every request except the admin ones, oldest first (at most 1000 kept).
  std::vector<RequestRecord> requests() const;
  std::vector<RequestRecord> requests_to(const std::string& path) const;
  void clear_requests();

  // Back to the starting state: no session, normal answers, no faults, empty
  // log. Accounts stay.
  void reset();

  // Admin view and control, as the /__sim/ endpoint speaks it.
  Json state_json() const;
  // Applies a change; false with a reason when something in it is invalid
  // (then nothing is applied).
  bool apply_json(const Json& change, std::string* error);
  Json requests_json() const;

  // The HTTP face: portal paths and /__sim/ admin paths.
  platform::ServerResponse handle(const platform::ServerRequest& req);

  // Pages and answers, as sent (GBK bytes).
  std::string portal_page() const;
  static std::string account_uid(const std::string& account);

 private:
  struct Scripted {
    LoginAnswer answer;
    int waitsec;
  };
  platform::ServerResponse handle_admin(const platform::ServerRequest& req);
  platform::ServerResponse login(const RequestRecord& rec);
  platform::ServerResponse chkstatus(const RequestRecord& rec);
  platform::ServerResponse logout_answer();
  std::string page_locked() const;

  mutable std::mutex mu_;
  std::map<std::string, std::string> accounts_;
  std::optional<std::string> session_;
  LoginAnswer answer_ = LoginAnswer::normal;
  int waitsec_ = 0;
  std::deque<Scripted> script_;
  std::map<std::string, Fault> faults_;
  int logout_port_ = 0;
  int serving_port_ = 0;
  std::deque<RequestRecord> log_;
};

// The model on a loopback HttpServer.
class PortalServer : public SimServer {
 public:
  explicit PortalServer(Portal& portal);

 private:
  void on_started() override;
  Portal& portal_;
};

}  // namespace ronavi::sim
