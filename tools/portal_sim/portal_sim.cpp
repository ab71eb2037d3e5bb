#include "portal_sim.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

#include "base/utf8.h"

namespace ronavi::sim {
namespace {

// Upper bound on logged requests; handle drops the oldest entry once the log grows past it.
constexpr size_t MAX_LOG = 1000;

// Read in both directions, name to value and value to name, so a new answer needs a row here as
// well as a case in login.
const std::pair<LoginAnswer, const char*> ANSWER_NAMES[] = {
    {LoginAnswer::normal, "normal"},
    {LoginAnswer::accept_any, "accept_any"},
    {LoginAnswer::wrong_account, "wrong_account"},
    {LoginAnswer::wrong_password, "wrong_password"},
    {LoginAnswer::bound, "bound"},
    {LoginAnswer::limit_users, "limit_users"},
    {LoginAnswer::throttled, "throttled"},
    {LoginAnswer::throttled_text, "throttled_text"},
    {LoginAnswer::unclassified, "unclassified"},
    {LoginAnswer::not_jsonp, "not_jsonp"},
    {LoginAnswer::split_jsonp, "split_jsonp"},
};

const std::pair<Fault::Kind, const char*> FAULT_NAMES[] = {
    {Fault::Kind::status, "status"},     {Fault::Kind::silent, "silent"}, {Fault::Kind::hang_up, "hang_up"},
    {Fault::Kind::redirect, "redirect"}, {Fault::Kind::body, "body"},     {Fault::Kind::stream, "stream"},
    {Fault::Kind::drip, "drip"},
};

// Returns -1 for a character that is no hex digit, which callers test before they combine two
// digits.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "+" to a space and "%E5" to the single byte 14 * 16 + 5 = 229. A broken or cut-off
// escape such as "%4" or "%zz" stays in the text as it came.
std::string form_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      out += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Takes UTF-8 text and converts it here, so callers must not pass bytes that are already GBK.
platform::ServerResponse gbk_answer(int status, const std::string& utf8, const char* type) {
  return platform::ServerResponse::text(status, to_gbk(utf8), std::string(type) + "; charset=gbk");
}

// Wraps the object as a script call, for example dr1003({"result":0}); with the callback name
// taken as given.
platform::ServerResponse jsonp(const std::string& callback, const Json& obj) {
  return gbk_answer(200, callback + "(" + json::dump_compact(obj) + ");", "text/javascript");
}

platform::ServerResponse pretty_json_answer(int status, const Json& v) {
  return platform::ServerResponse::text(status, json::dump_pretty(v) + "\n", "application/json; charset=utf-8");
}

const char* CARRIER_JSON = R"({"yys":{"data":[{"name":"校园用户","suffix":""},{"name":"校园电信","suffix":"@dx"},)"
                           R"({"name":"校园联通","suffix":"@lt"},{"name":"校园其他","suffix":""}]}})";

// Keeps the raw query next to the decoded params, so that a test can check the exact encoding as
// well as the values.
RequestRecord record_of(const platform::ServerRequest& req) {
  RequestRecord r;
  r.method = req.method;
  r.target = req.target;
  r.path = req.path;
  r.query = req.query;
  r.params = parse_query(req.query);
  r.headers = req.headers;
  r.body = req.body;
  return r;
}

}  // namespace

const char* login_answer_name(LoginAnswer a) {
  for (const auto& [k, n] : ANSWER_NAMES)
    if (k == a) return n;
  return "normal";
}

// Matches the exact spelling, case included; an unknown name gives nullopt, so callers can refuse
// it.
std::optional<LoginAnswer> login_answer_from(std::string_view name) {
  for (const auto& [k, n] : ANSWER_NAMES)
    if (name == n) return k;
  return std::nullopt;
}

// Keeps order and duplicates, which a map would lose. "a=1&&b&c=x=y" gives (a, "1"), (b, "") and
// (c, "x=y"): empty parts are skipped and only the first "=" separates.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos <= query.size() && !query.empty()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view part = query.substr(pos, amp - pos);
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string_view::npos)
        out.emplace_back(form_decode(part), "");
      else
        out.emplace_back(form_decode(part.substr(0, eq)), form_decode(part.substr(eq + 1)));
    }
    // Steps past the "&"; after the last part this exceeds the size and ends the loop.
    pos = amp + 1;
  }
  return out;
}

std::string to_gbk(std::string_view utf8) {
#ifdef _WIN32
  // The first call only measures, the second fills the buffer; the same pair follows for UTF-16 to
  // code page 936, which is GBK.
  int wn = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(wn), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), wn);
  int n = WideCharToMultiByte(936, 0, w.data(), wn, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(936, 0, w.data(), wn, out.data(), n, nullptr, nullptr);
  return out;
#else
  iconv_t cd = iconv_open("GBK", "UTF-8");
  // Without a converter the text goes out unchanged, still in UTF-8.
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(utf8);
  std::string out;
  char buf[4096];
  char* in = const_cast<char*>(utf8.data());
  size_t inleft = utf8.size();
  while (inleft > 0) {
    char* o = buf;
    size_t oleft = sizeof buf;
    size_t r = iconv(cd, &in, &inleft, &o, &oleft);
    // Saves what was converted before looking at the error, since iconv may have produced output
    // before it stopped.
    out.append(buf, static_cast<size_t>(o - buf));
    // E2BIG only means that buf is full: iconv has moved in and inleft forward, so the next round
    // continues from there.
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      out += '?';  // not representable: skip the whole UTF-8 sequence
      do {
        // Steps over the lead byte and then its continuation bytes (10xxxxxx), so a four-byte
        // emoji becomes one "?" and the loop always moves on.
        ++in;
        --inleft;
      } while (inleft > 0 && (static_cast<unsigned char>(*in) & 0xC0) == 0x80);
    }
  }
  iconv_close(cd);
  return out;
#endif
}

// Returns the first match, case-sensitively. A parameter sent empty gives "", a missing one
// nullopt.
std::optional<std::string> RequestRecord::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return std::nullopt;
}

// Header names compare without regard to ASCII case, as HTTP requires; the first match wins.
std::optional<std::string> RequestRecord::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (utf8::ascii_iequals(k, name)) return v;
  return std::nullopt;
}

// Adding an account that exists replaces its password.
void Portal::add_account(const std::string& account, const std::string& password) {
  std::lock_guard lk(mu_);
  accounts_[account] = password;
}

// Does not check the account against accounts_, so a session can be set for one that was never
// added; nullopt means logged out.
void Portal::set_session(std::optional<std::string> account) {
  std::lock_guard lk(mu_);
  session_ = std::move(account);
}

std::optional<std::string> Portal::session() const {
  std::lock_guard lk(mu_);
  return session_;
}

void Portal::set_login_answer(LoginAnswer a, int waitsec) {
  std::lock_guard lk(mu_);
  answer_ = a;
  waitsec_ = waitsec;
}

// Queued answers are used up one per login, in order, before the standing answer applies again.
void Portal::push_login_answer(LoginAnswer a, int waitsec) {
  std::lock_guard lk(mu_);
  script_.push_back({a, waitsec});
}

// Holds one fault per exact path; a second call for the same path replaces the first.
void Portal::set_fault(const std::string& path, Fault f) {
  std::lock_guard lk(mu_);
  faults_[path] = std::move(f);
}

void Portal::clear_fault(const std::string& path) {
  std::lock_guard lk(mu_);
  faults_.erase(path);
}

void Portal::clear_faults() {
  std::lock_guard lk(mu_);
  faults_.clear();
}

void Portal::set_logout_port(int port) {
  std::lock_guard lk(mu_);
  logout_port_ = port;
}

void Portal::set_serving_port(int port) {
  std::lock_guard lk(mu_);
  serving_port_ = port;
}

// Returns a copy, so the caller can read it without the lock while new requests arrive.
std::vector<RequestRecord> Portal::requests() const {
  std::lock_guard lk(mu_);
  return {log_.begin(), log_.end()};
}

std::vector<RequestRecord> Portal::requests_to(const std::string& path) const {
  std::lock_guard lk(mu_);
  std::vector<RequestRecord> out;
  for (const auto& r : log_)
    if (r.path == path) out.push_back(r);
  return out;
}

void Portal::clear_requests() {
  std::lock_guard lk(mu_);
  log_.clear();
}

// Clears the session, answers, faults and log but keeps the accounts and both ports, so the
// simulator can go on serving with the same users.
void Portal::reset() {
  std::lock_guard lk(mu_);
  session_.reset();
  answer_ = LoginAnswer::normal;
  waitsec_ = 0;
  script_.clear();
  faults_.clear();
  log_.clear();
}

// Cuts at the last "@": "2023@dx" gives "2023", and an account without "@" comes back whole.
std::string Portal::account_uid(const std::string& account) {
  // The status answer names the student number, without the operator suffix.
  size_t at = account.rfind('@');
  return at == std::string::npos ? account : account.substr(0, at);
}

std::string Portal::portal_page() const {
  std::lock_guard lk(mu_);
  return to_gbk(page_locked());
}

// The caller must hold mu_. Returns UTF-8, which the callers convert, and shows the logout or the
// login page depending on session_.
std::string Portal::page_locked() const {
  // A logout port of 0 means none was set, so the page points back at the port this server runs
  // on.
  int lport = logout_port_ ? logout_port_ : serving_port_;
  // The carrier JSON goes in as an argument, not as part of the format string, where fmt would
  // read its braces as placeholders.
  std::string carrier = fmt::format("var carrier = '{}';\n", CARRIER_JSON);
  if (session_) {
    return fmt::format(
        "<!DOCTYPE html>\n<html>\n<head>\n"
        "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\">\n"
        "<title>注销页</title>\n"
        "<script type=\"text/javascript\">\n"
        "var uid='{}';\nvar v46ip='127.0.0.1';\n"
        "var authlogoutIP='127.0.0.1';\nvar authlogoutport={};\nvar authlogoutpath='{}?callback=dr1004';\n"
        "{}</script>\n</head>\n<body>\n"
        "<div class=\"online\">您已登录成功,欢迎使用校园网。</div>\n"
        "<a href=\"javascript:wc()\">注销</a>\n</body>\n</html>\n",
        account_uid(*session_), lport, LOGOUT_PATH, carrier);
  }
  return fmt::format(
      "<!DOCTYPE html>\n<html>\n<head>\n"
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\">\n"
      "<title>上网登录页</title>\n"
      "<script type=\"text/javascript\">\n{}</script>\n</head>\n<body>\n"
      "<form name=\"f1\" method=\"post\" action=\"\">\n"
      "<input name=\"DDDDD\" type=\"text\" placeholder=\"学号\">\n"
      "<input name=\"upass\" type=\"password\" placeholder=\"密码\">\n"
      "<select name=\"ISP_select\"><option value=\"\">校园用户</option><option value=\"@dx\">校园电信</option>"
      "<option value=\"@lt\">校园联通</option></select>\n"
      "<input type=\"submit\" value=\"登录\">\n</form>\n</body>\n</html>\n",
      carrier);
}

platform::ServerResponse Portal::login(const RequestRecord& rec) {
  std::string cb = rec.param("callback").value_or("dr1003");
  std::string account = rec.param("DDDDD").value_or("");
  std::string pass = rec.param("upass").value_or("");
  Scripted how{answer_, waitsec_};
  if (!script_.empty()) {
    how = script_.front();
    script_.pop_front();
  }
  auto reject = [&](const std::string& msga) {
    return jsonp(cb, Json{{"result", 0}, {"msg", ""}, {"msga", msga}, {"ret_code", 1}});
  };
  switch (how.answer) {
    case LoginAnswer::normal:
    case LoginAnswer::accept_any: {
      if (how.answer == LoginAnswer::normal) {
        auto it = accounts_.find(account);
        if (it == accounts_.end()) return reject("userid error1");
        if (it->second != pass) return reject("userid error2");
      }
      session_ = account;
      return jsonp(cb, Json{{"result", 1},
                            {"aolno", 1031},
                            {"m46", 0},
                            {"v46ip", "127.0.0.1"},
                            {"myv6ip", ""},
                            {"sms", 0},
                            {"NID", "学生"},
                            {"olmac", "000000000000"},
                            {"ollm", 0},
                            {"olm1", "00000000"},
                            {"uid", account_uid(account)},
                            {"msg", ""}});
    }
    case LoginAnswer::wrong_account:
      return reject("userid error1");
    case LoginAnswer::wrong_password:
      return reject("userid error2");
    case LoginAnswer::bound:
      return reject("bind userid error1");
    case LoginAnswer::limit_users:
      return reject("Limit Users Err.");
    case LoginAnswer::unclassified:
      return reject("ldap auth error");
    case LoginAnswer::throttled:
      if (how.waitsec > 0)
        return jsonp(cb, Json{{"result", 0}, {"msg", ""}, {"msga", "认证过于频繁"}, {"waitsec", how.waitsec}});
      return reject("请稍后再试");
    case LoginAnswer::throttled_text:
      return reject(fmt::format("请等待{}秒后再试", how.waitsec > 0 ? how.waitsec : 1));
    case LoginAnswer::not_jsonp:
      return gbk_answer(200, "<html><head><title>错误</title></head><body>服务暂时不可用</body></html>\n", "text/html");
    case LoginAnswer::split_jsonp:
      return gbk_answer(200, cb + "({\"result\":1,\n\"msg\":\"\"});", "text/javascript");
  }
  return reject("userid error1");
}

// Only reads the session, under the lock of handle. The time and flow values are fixed and do not
// grow between calls.
platform::ServerResponse Portal::chkstatus(const RequestRecord& rec) {
  std::string cb = rec.param("callback").value_or("dr1003");
  if (session_)
    return jsonp(cb, Json{{"result", 1},
                          {"time", 42},
                          {"flow", 1024},
                          {"fee", 0},
                          {"v46ip", "127.0.0.1"},
                          {"NID", "学生"},
                          {"uid", account_uid(*session_)}});
  return jsonp(cb, Json{{"result", 0}, {"msg", ""}, {"v46ip", "127.0.0.1"}});
}

// Succeeds even when nobody is logged in. The callback is fixed to the dr1004 that the logout page
// puts in its link, so one in the query is not read.
platform::ServerResponse Portal::logout_answer() {
  session_.reset();
  return jsonp("dr1004", Json{{"result", 1}, {"msg", "注销成功"}});
}

platform::ServerResponse Portal::handle(const platform::ServerRequest& req) {
  if (req.path.starts_with("/__sim/")) return handle_admin(req);
  std::lock_guard lk(mu_);
  RequestRecord rec = record_of(req);
  log_.push_back(rec);
  if (log_.size() > MAX_LOG) log_.pop_front();

  if (auto it = faults_.find(req.path); it != faults_.end()) {
    Fault f = it->second;
    if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
    switch (f.kind) {
      case Fault::Kind::status:
        return gbk_answer(f.status,
                          f.body.empty() ? fmt::format("<html><body><h1>{} {}</h1></body></html>\n", f.status,
                                                       platform::http_reason(f.status))
                                         : f.body,
                          "text/html");
      case Fault::Kind::silent:
        return platform::ServerResponse::silence();
      case Fault::Kind::hang_up:
        return platform::ServerResponse::hang_up();
      case Fault::Kind::redirect: {
        platform::ServerResponse r = platform::ServerResponse::text(302, "");
        r.headers.emplace_back("Location", f.location);
        return r;
      }
      case Fault::Kind::body: {
        platform::ServerResponse r = platform::ServerResponse::text(200, f.body, "text/html; charset=gbk");
        return r;
      }
      case Fault::Kind::stream: {
        platform::ServerResponse r = platform::ServerResponse::text(200, "", "text/html; charset=gbk");
        std::string unit = f.body.empty() ? std::string("<p>ronavi</p>\n") : f.body;
        long long total = f.size;
        r.streamer = [unit, total](const platform::StreamWriter& write) {
          std::string block;
          while (block.size() < 64 * 1024) block += unit;
          for (long long sent = 0; sent < total;) {
            size_t n = static_cast<size_t>(std::min<long long>(static_cast<long long>(block.size()), total - sent));
            if (!write(std::string_view(block).substr(0, n))) return;
            sent += static_cast<long long>(n);
          }
        };
        return r;
      }
      case Fault::Kind::drip: {
        platform::ServerResponse r = platform::ServerResponse::text(200, "", "text/html; charset=gbk");
        std::string unit = f.body.empty() ? std::string("<") : f.body;
        double interval = f.interval > 0 ? f.interval : 1.0;
        r.streamer = [unit, interval](const platform::StreamWriter& write) {
          for (size_t i = 0;; ++i) {
            if (!write(std::string_view(unit).substr(i % unit.size(), 1))) return;
            // Wake often enough to notice a peer that left or a stop.
            for (double waited = 0; waited < interval; waited += 0.05) {
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
              if (!write({})) return;
            }
          }
        };
        return r;
      }
    }
  }

  if (req.path == "/" || req.path == "/index.html" || req.path == "/a79.htm")
    return platform::ServerResponse::text(200, to_gbk(page_locked()), "text/html; charset=gb2312");
  if (req.path == "/drcom/login") return login(rec);
  if (req.path == "/drcom/chkstatus") return chkstatus(rec);
  if (req.path == LOGOUT_PATH) return logout_answer();
  return gbk_answer(404, "<html><body><h1>404 Not Found</h1></body></html>\n", "text/html");
}

// Takes mu_ itself, so it must not be called with the lock held. The queue lists the answers still
// to come, and a fault's times is what remains of its count.
Json Portal::state_json() const {
  std::lock_guard lk(mu_);
  Json s;
  s["session"] = session_ ? Json(*session_) : Json(nullptr);
  Json accounts = Json::array();
  for (const auto& [a, p] : accounts_) accounts.push_back(a);  // names only
  s["accounts"] = accounts;
  s["login_answer"] = login_answer_name(answer_);
  s["waitsec"] = waitsec_;
  Json queue = Json::array();
  for (const auto& q : script_) queue.push_back(Json{{"answer", login_answer_name(q.answer)}, {"waitsec", q.waitsec}});
  s["login_queue"] = queue;
  Json faults = Json::object();
  for (const auto& [path, f] : faults_) {
    const char* kind = "status";
    for (const auto& [k, n] : FAULT_NAMES)
      if (k == f.kind) kind = n;
    faults[path] = Json{{"kind", kind}, {"status", f.status}, {"location", f.location}, {"times", f.times}};
  }
  s["faults"] = faults;
  // Reports the port that the logout page would really name, by the same fallback as page_locked.
  s["logout_port"] = logout_port_ ? logout_port_ : serving_port_;
  return s;
}

// Works in two phases: it checks the change and collects it in locals, then applies it under the
// lock. On a refusal it returns false and fills error if one was passed.
bool Portal::apply_json(const Json& c, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (!c.is_object()) return fail("body must be a JSON object");
  // Validate everything first, so that a bad change leaves the state alone.
  std::optional<Scripted> standing;
  std::vector<Scripted> queue;
  std::map<std::string, Fault> faults;
  auto answer_of = [&](const Json& name, const Json& wait, Scripted& out) {
    if (!name.is_string()) return false;
    auto a = login_answer_from(name.get<std::string>());
    if (!a) return false;
    // A wait that is not an integer counts as 0 and is not refused.
    out = {*a, wait.is_number_integer() ? wait.get<int>() : 0};
    return true;
  };
  // The top-level waitsec is read only together with login_answer; leaving it out sets the wait
  // back to 0.
  if (c.contains("login_answer")) {
    Scripted s{};
    if (!answer_of(c["login_answer"], c.value("waitsec", Json(0)), s)) return fail("unknown login_answer");
    standing = s;
  }
  if (c.contains("login_queue")) {
    if (!c["login_queue"].is_array()) return fail("login_queue must be a list");
    for (const auto& q : c["login_queue"]) {
      Scripted s{};
      // An entry is either a bare name such as "bound" or an object such as {"answer":
      // "throttled", "waitsec": 30}.
      Json name = q.is_object() ? q.value("answer", Json()) : q;
      Json wait = q.is_object() ? q.value("waitsec", Json(0)) : Json(0);
      if (!answer_of(name, wait, s)) return fail("unknown answer in login_queue");
      queue.push_back(s);
    }
  }
  if (c.contains("faults")) {
    if (!c["faults"].is_object()) return fail("faults must be an object of path: fault");
    for (const auto& [path, fj] : c["faults"].items()) {
      if (fj.is_null()) {
        // A null fault deletes the one on that path. The mark is needed because a path missing
        // from the change keeps its fault.
        faults[path].times = -2;  // marks removal
        continue;
      }
      if (!fj.is_object() || !fj.contains("kind") || !fj["kind"].is_string()) return fail("fault needs a kind");
      Fault f;
      bool known = false;
      for (const auto& [k, n] : FAULT_NAMES)
        if (fj["kind"] == n) {
          f.kind = k;
          known = true;
        }
      if (!known) return fail("unknown fault kind");
      f.status = fj.value("status", 500);
      f.body = fj.value("body", std::string());
      if (fj.contains("body_hex")) {
        // Raw bytes (invalid GBK, stray NULs) that a JSON string cannot carry.
        if (!fj["body_hex"].is_string()) return fail("body_hex must be a string of hex digits");
        // Replaces any plain body. Each pair of digits makes one byte, so "c4e3" becomes the two
        // bytes 196 and 227, and an odd number of digits is refused.
        std::string hex = fj["body_hex"].get<std::string>(), raw;
        if (hex.size() % 2) return fail("body_hex must be a string of hex digits");
        for (size_t i = 0; i < hex.size(); i += 2) {
          int hi = hexval(hex[i]), lo = hexval(hex[i + 1]);
          if (hi < 0 || lo < 0) return fail("body_hex must be a string of hex digits");
          raw += static_cast<char>(hi * 16 + lo);
        }
        f.body = raw;
      }
      if (fj.contains("size") && fj["size"].is_number_integer()) f.size = fj["size"].get<long long>();
      if (fj.contains("interval") && fj["interval"].is_number()) f.interval = fj["interval"].get<double>();
      f.location = fj.value("location", std::string());
      // Left out, the fault lasts until it is removed, as handle counts down only positive values.
      f.times = fj.value("times", -1);
      if (f.kind == Fault::Kind::redirect && f.location.empty()) return fail("a redirect needs a location");
      faults[path] = f;
    }
  }
  if (c.contains("session") && !c["session"].is_null() && !c["session"].is_string())
    return fail("session must be an account or null");
  if (c.contains("accounts") && !c["accounts"].is_object()) return fail("accounts must be an object account: password");
  if (c.contains("accounts"))
    for (const auto& [a, p] : c["accounts"].items())
      if (!p.is_string()) return fail("account passwords must be strings");

  // Runs before the lock is taken, because reset locks mu_ itself, and before the other changes,
  // so that a session or fault in the same request survives it.
  if (c.value("reset", false)) reset();
  std::lock_guard lk(mu_);
  if (c.contains("session"))
    session_ = c["session"].is_null() ? std::nullopt : std::optional<std::string>(c["session"].get<std::string>());
  // Merges into the known accounts: those not named stay, and those named get the new password.
  if (c.contains("accounts"))
    for (const auto& [a, p] : c["accounts"].items()) accounts_[a] = p.get<std::string>();
  if (standing) {
    answer_ = standing->answer;
    waitsec_ = standing->waitsec;
  }
  // Replaces the whole queue, so an empty list clears it; the test is on the key because an empty
  // local queue could also mean that none was sent.
  if (c.contains("login_queue")) script_.assign(queue.begin(), queue.end());
  // Clears before the new faults go in, so one request can swap the full set.
  if (c.value("clear_faults", false)) faults_.clear();
  for (auto& [path, f] : faults) {
    if (f.times == -2)
      faults_.erase(path);
    else
      faults_[path] = f;
  }
  if (c.contains("logout_port") && c["logout_port"].is_number_integer()) logout_port_ = c["logout_port"].get<int>();
  return true;
}

// Params and headers become lists of pairs, not objects, so that repeated names and their order
// are kept.
Json Portal::requests_json() const {
  std::lock_guard lk(mu_);
  Json out = Json::array();
  for (const auto& r : log_) {
    Json params = Json::array();
    for (const auto& [k, v] : r.params) params.push_back(Json::array({k, v}));
    Json headers = Json::array();
    for (const auto& [k, v] : r.headers) headers.push_back(Json::array({k, v}));
    out.push_back(Json{{"method", r.method},
                       {"target", r.target},
                       {"path", r.path},
                       {"query", r.query},
                       {"params", params},
                       {"headers", headers},
                       {"body", r.body}});
  }
  return out;
}

// Called without the lock; each step below takes mu_ for itself.
platform::ServerResponse Portal::handle_admin(const platform::ServerRequest& req) {
  // The request log holds the passwords that were sent: a page in a browser
  // that reaches this port under a foreign host name (DNS rebinding) gets nothing.
  if (!loopback_host(req)) return pretty_json_answer(403, Json{{"error", "loopback host only"}});
  if (req.path == "/__sim/state") {
    if (req.method == "GET") return pretty_json_answer(200, state_json());
    if (req.method != "POST") return pretty_json_answer(405, Json{{"error", "GET or POST"}});
    // An empty body counts as {}, so a bare POST changes nothing and returns the state.
    auto body = json::parse(req.body.empty() ? std::string_view("{}") : std::string_view(req.body));
    if (!body) return pretty_json_answer(400, Json{{"error", "body is not JSON"}});
    std::string err;
    if (!apply_json(*body, &err)) return pretty_json_answer(400, Json{{"error", err}});
    return pretty_json_answer(200, state_json());
  }
  if (req.path == "/__sim/requests") {
    if (req.method == "GET") return pretty_json_answer(200, requests_json());
    // POST clears the log just as DELETE does, and both answer with the empty list.
    if (req.method == "DELETE" || req.method == "POST") {
      clear_requests();
      return pretty_json_answer(200, Json::array());
    }
    return pretty_json_answer(405, Json{{"error", "GET, POST or DELETE"}});
  }
  // Any other method on this path falls through to the 404 below.
  if (req.path == "/__sim/reset" && req.method == "POST") {
    reset();
    return pretty_json_answer(200, state_json());
  }
  return pretty_json_answer(404, Json{{"error", "unknown admin path"}});
}

namespace {
// Faults carry whole pages (a hostile test sends megabytes of them).
platform::ServerLimits sim_limits() {
  platform::ServerLimits l;
  // 16 MiB for the whole request body. As body_hex needs two digits per byte, a fault sent that
  // way can hold a little under 8 MiB.
  l.max_body = 16u << 20;
  return l;
}
}  // namespace

PortalServer::PortalServer(Portal& portal)
    : SimServer([&portal](const platform::ServerRequest& r) { return portal.handle(r); }, sim_limits()),
      portal_(portal) {}

// Passes on the port once the server has started, so that the logout page can name it when no
// logout port is set.
void PortalServer::on_started() { portal_.set_serving_port(port()); }

}  // namespace ronavi::sim
