#include "core/drcom.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/logsetup.h"
#include "base/pyrepr.h"
#include "base/url.h"
#include "base/utf8.h"
#include "platform/textcodec.h"

namespace ronavi::drcom {
namespace {

const Logger log{"ronavi.core.drcom"};

constexpr long long BIG = std::numeric_limits<long long>::max() / 16;

// A portal text may write its numbers in any script's decimal digits
// (full-width ones come from Chinese input methods).
bool is_digit(char32_t c) { return is_decimal_digit(c); }
int digit_value(char32_t c) { return decimal_digit_value(c); }

void push_digit(long long& v, int d) { v = v > BIG ? v : v * 10 + d; }

// The text a portal's answer stands for in messages: strings as they are,
// other values in their JSON form.
std::string value_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return json::dump_compact(v);
}

// A JSON value as a whole number: numbers lose their fraction, numeric text
// is read as a decimal integer; anything else does not convert.
std::optional<long long> to_integer(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    return u > static_cast<unsigned long long>(BIG) ? BIG : static_cast<long long>(u);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    d = std::trunc(d);
    if (d > static_cast<double>(BIG)) return BIG;
    if (d < -static_cast<double>(BIG)) return -BIG;
    return static_cast<long long>(d);
  }
  if (v.is_string()) {
    std::string t = utf8::trim(v.get<std::string>());
    size_t i = 0;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    if (i == t.size()) return std::nullopt;
    long long n = 0;
    for (; i < t.size(); ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      push_digit(n, t[i] - '0');
    }
    return neg ? -n : n;
  }
  return std::nullopt;
}

// Does `u` at position i start with `word` (ASCII, already lower-cased)?
bool starts_at(const std::u32string& u, size_t i, std::u32string_view word) {
  return u.compare(i, word.size(), word) == 0;
}

size_t skip_space(const std::u32string& u, size_t i) {
  while (i < u.size() && utf8::is_space(u[i])) ++i;
  return i;
}

// "<a>" followed by optional white space and "<b>" (b empty: a digit).
bool has_pair(const std::u32string& u, std::u32string_view a, std::u32string_view b) {
  for (size_t i = u.find(a); i != std::u32string::npos; i = u.find(a, i + 1)) {
    size_t j = skip_space(u, i + a.size());
    if (b.empty() ? (j < u.size() && is_digit(u[j])) : starts_at(u, j, b)) return true;
  }
  return false;
}

bool has_wait_hint(std::string_view msg) {
  std::u32string u = utf8::decode(utf8::ascii_lower(msg));
  auto has = [&](std::u32string_view w) { return u.find(w) != std::u32string::npos; };
  return has_pair(u, U"wait", U"sec") || has_pair(u, U"wait", U"time") || has_pair(u, U"wait", U"") || has(U"秒") ||
         has_pair(u, U"请", U"等") || has(U"稍后再试") || has(U"稍候") || has(U"等待") ||
         has_pair(u, U"too", U"fast") || has_pair(u, U"太", U"快") || has(U"强制注销") || has(U"停用");
}

std::string lower_hex(std::string s) {
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] != '%') continue;
    for (size_t k = i + 1; k <= i + 2; ++k)
      if (s[k] >= 'A' && s[k] <= 'F') s[k] = static_cast<char>(s[k] - 'A' + 'a');
    i += 2;
  }
  return s;
}

std::string plus_form(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 3, "%20") == 0) {
      out += '+';
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Every occurrence of `secret` replaced by "***", in one pass.
std::string replace_all(std::string_view text, std::string_view secret) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t p = text.find(secret); p != std::string_view::npos; p = text.find(secret, pos)) {
    out.append(text.substr(pos, p - pos));
    out += "***";
    pos = p + secret.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Portal strings as stored: redacted and cut; objects and arrays walked to
// the depth the parser allows.
template <class Hide>
Json clean_value(const Json& v, const Hide& hide, int depth = 0) {
  if (v.is_string()) return utf8::head(hide(v.get_ref<const std::string&>()), PORTAL_TEXT_MAX);
  if (depth >= json::MAX_DEPTH) return v.is_array() ? Json::array() : v.is_object() ? Json::object() : v;
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& e : v) out.push_back(clean_value(e, hide, depth + 1));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it)
      out[utf8::head(hide(it.key()), PORTAL_TEXT_MAX)] = clean_value(it.value(), hide, depth + 1);
    return out;
  }
  return v;
}

platform::HttpRequest portal_get(std::string url, std::string_view base, double timeout) {
  platform::HttpRequest req;
  req.url = std::move(url);
  req.headers = {{"User-Agent", UA}, {"Referer", std::string(base) + "/"}};
  req.connect_timeout = timeout;
  req.read_timeout = timeout;
  return req;
}

// The code point written by an HTML character reference at text[i] ("&#49;",
// "&#x31;", "&#X31", "&amp;" ...); its length in `len`. Digits are capped, so
// a reference is read in constant time.
std::optional<char32_t> html_reference(std::string_view text, size_t i, size_t& len) {
  if (i >= text.size() || text[i] != '&') return std::nullopt;
  static const std::pair<std::string_view, char32_t> named[] = {
      {"&amp;", U'&'}, {"&lt;", U'<'}, {"&gt;", U'>'}, {"&quot;", U'"'}, {"&apos;", U'\''}, {"&nbsp;", U'\u00a0'}};
  for (const auto& [name, cp] : named) {
    if (text.compare(i, name.size(), name) == 0) {
      len = name.size();
      return cp;
    }
  }
  if (i + 2 >= text.size() || text[i + 1] != '#') return std::nullopt;
  size_t j = i + 2;
  const bool hex = text[j] == 'x' || text[j] == 'X';
  if (hex) ++j;
  const size_t digits_at = j;
  unsigned long v = 0;
  while (j < text.size() && j - digits_at < 8) {
    char c = text[j];
    int d = c >= '0' && c <= '9'          ? c - '0'
            : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
            : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                          : -1;
    if (d < 0) break;
    v = v * (hex ? 16 : 10) + static_cast<unsigned long>(d);
    ++j;
  }
  if (j == digits_at) return std::nullopt;
  if (j < text.size() && text[j] == ';') ++j;
  len = j - i;
  return static_cast<char32_t>(v);
}

// Length of the secret written at text[i] with any of its characters as an
// HTML character reference (the rest raw); 0 when it is not there.
size_t html_written_at(std::string_view text, size_t i, const std::u32string& secret) {
  size_t j = i;
  for (char32_t cp : secret) {
    size_t len = 0;
    if (auto ref = html_reference(text, j, len); ref && *ref == cp) {
      j += len;
      continue;
    }
    std::string raw;
    utf8::append(raw, cp);
    if (text.compare(j, raw.size(), raw) != 0) return 0;
    j += raw.size();
  }
  return j - i;
}

// Every HTML-escaped occurrence of `secret` replaced by "***".
std::string replace_html_written(std::string_view text, std::string_view secret) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  const std::u32string cps = utf8::decode(secret);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = 0;
    if (text[i] == '&' || text[i] == secret[0]) n = html_written_at(text, i, cps);
    if (n > 0) {
      out += "***";
      i += n;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace

std::string redact(std::string_view text, std::string_view password) {
  if (password.empty()) return std::string(text);
  std::vector<std::string> encoded{url::percent_encode(password, "/"), url::percent_encode(password)};
  // A GBK portal page percent-encodes the GBK bytes of what it echoes.
  if (auto gbk = platform::encode_gbk(password); gbk && *gbk != password) {
    encoded.push_back(url::percent_encode(*gbk, "/"));
    encoded.push_back(url::percent_encode(*gbk));
  }
  std::vector<std::string> forms;
  for (std::string f : encoded) {
    forms.push_back(plus_form(f));
    forms.push_back(lower_hex(f));
    forms.push_back(plus_form(lower_hex(f)));
    forms.push_back(std::move(f));
  }
  forms.emplace_back(password);
  // Longest first, so that no part of a longer form survives a shorter one.
  std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  // HTML first: "&amp;" must not be cut in two by a raw "&" of the password.
  std::string out = replace_html_written(text, password);
  for (const std::string& f : forms) out = replace_all(out, f);
  return out;
}

std::string portal_text(std::string_view text, std::string_view password) {
  // Redact and scrub before cutting, so no part of a secret survives.
  return utf8::head(scrub_uids(redact(text, password)), PORTAL_TEXT_MAX);
}

Json LoginResult::to_json() const {
  Json j = Json::object();
  j["result"] = to_text(result);
  j["msg"] = msg;
  j["payload"] = payload;
  j["http"] = http ? Json(*http) : Json(nullptr);
  j["waitsec"] = waitsec ? Json(*waitsec) : Json(nullptr);
  return j;
}

const char* to_text(Verdict v) {
  switch (v) {
    case Verdict::success:
      return "success";
    case Verdict::rejected:
      return "rejected";
    case Verdict::unexpected:
      return "unexpected";
    case Verdict::unreachable:
      return "unreachable";
  }
  return "unexpected";
}

LoginResult unreachable_result() {
  return LoginResult{Verdict::unreachable, MSG_UNREACHABLE, nullptr, std::nullopt, std::nullopt};
}

std::string build_login_url(std::string_view base, std::string_view uid, std::string_view password, std::string_view op,
                            std::optional<double> now) {
  double t = now ? *now : platform::system_clock().now();
  std::string account = std::string(uid) + operator_suffix(op);
  std::string login_url(base);
  login_url += LOGIN_PATH;
  login_url += "?callback=dr1003";
  login_url += "&DDDDD=" + url::percent_encode(account, "@");
  login_url += "&upass=" + url::percent_encode(password, "/");
  login_url += "&0MKKey=123456&R1=0&R2=&R3=1&R6=0&para=00&v6ip=&terminal_type=1&lang=zh-cn&jsVersion=4.2.1";
  login_url += "&v=" + std::to_string(static_cast<long long>(std::floor(t)));
  login_url += "&lang=zh";
  return login_url;
}

bool request_failed(const platform::HttpResponse& resp) { return !resp.answered() || resp.status >= 400; }

std::string failure_kind(const platform::HttpResponse& resp) {
  if (resp.answered()) return resp.status >= 400 ? "http-status" : "none";
  return platform::http_error_name(resp.error);
}

LoginResult login_ex(const platform::Ports& ports, std::string_view base, std::string_view uid,
                     std::string_view password, std::string_view op, double timeout) {
  platform::HttpClient& http = ports.http;
  const platform::Clock& clock = ports.clock;
  platform::HttpResponse resp;
  {
    auto req = portal_get(build_login_url(base, uid, password, op, clock.now()), base, timeout);
    resp = http.send(req);
    // The request (and with it the URL) ends here.
  }
  if (resp.error == platform::HttpError::too_large && resp.status > 0 && resp.status < 400) {
    // The portal answered, only with far more than a login answer holds.
    log.warning("drcom: 登录应答超出大小上限,按不认识的格式处理");
    return LoginResult{Verdict::unexpected, MSG_UNEXPECTED, nullptr, resp.status, std::nullopt};
  }
  if (request_failed(resp)) {
    log.info(fmt::format("drcom: 登录请求失败({})", failure_kind(resp)));
    return unreachable_result();
  }
  std::string body = platform::decode_gbk(resp.body);
  auto obj = parse_jsonp(body);
  if (!obj) {
    // A page may echo what it was asked; never let the password out with
    // it, in whatever encoding it came back. Redact before cutting, so no
    // part of it survives.
    std::string_view raw = std::string_view(resp.body).substr(0, 4096);
    std::string shown = platform::decode_gbk(redact(raw, password));
    shown = redact(shown, password);
    log.warning("drcom: 非 JSONP 响应: " + scrub_uids(pyrepr::str(utf8::head(shown, 80))));
    return LoginResult{Verdict::unexpected, MSG_UNEXPECTED, nullptr, resp.status, std::nullopt};
  }
  const Json& res = obj->contains("result") ? (*obj)["result"] : Json();
  bool one = (res.is_number_integer() || res.is_number_unsigned()) ? res.get<long long>() == 1
             : res.is_number_float()                               ? res.get<double>() == 1.0
                                                                   : false;
  // A portal may echo the request: its texts are kept only redacted, also
  // an echo of the password's UTF-8 bytes that the GBK decoder misread.
  const std::string misread = platform::decode_gbk(std::string(password));
  auto hide = [&](std::string_view t) {
    return misread == password ? redact(t, password) : redact(redact(t, password), misread);
  };
  Json payload = clean_value(*obj, hide);
  if (one) return LoginResult{Verdict::success, "", std::move(payload), resp.status, std::nullopt};
  std::string msga;
  if (obj->contains("msga")) {
    const Json& m = (*obj)["msga"];
    bool empty = m.is_null() || (m.is_boolean() && !m.get<bool>()) || (m.is_number() && m.get<double>() == 0) ||
                 (m.is_string() && m.get<std::string>().empty());
    if (!empty) msga = utf8::trim(hide(value_text(m)));
  }
  auto waitsec = parse_waitsec(payload, msga);
  msga = portal_text(msga, password);
  return LoginResult{Verdict::rejected, msga.empty() ? MSG_REJECTED_EMPTY : msga, std::move(payload), resp.status,
                     waitsec};
}

std::optional<Json> parse_jsonp(std::string_view body) {
  // Only the first "({" of a line can qualify: a later one on the same
  // line sees no more of it. So each line is looked at once.
  for (size_t open = body.find("({"); open != std::string_view::npos;) {
    size_t eol = body.find('\n', open);
    size_t end = eol == std::string_view::npos ? body.size() : eol;
    size_t close = body.substr(open, end - open).rfind("})");
    if (close != std::string_view::npos && close >= 2) {
      close += open;
      auto parsed = json::parse(body.substr(open + 1, close - open));
      if (parsed && parsed->is_object()) return parsed;
      return std::nullopt;
    }
    if (eol == std::string_view::npos) break;
    open = body.find("({", eol + 1);
  }
  return std::nullopt;
}

std::optional<long long> parse_waitsec(const Json& payload, std::string_view msg) {
  if (payload.is_object()) {
    for (const char* key : {"waitsec", "waittime", "wait"}) {
      auto it = payload.find(key);
      if (it == payload.end()) continue;
      auto n = to_integer(*it);
      if (n && *n > 0) return *n;
    }
  }
  if (msg.empty() || !has_wait_hint(msg)) return std::nullopt;
  std::u32string u = utf8::decode(msg);
  size_t i = 0;
  while (i < u.size() && !is_digit(u[i])) ++i;
  long long n = 0;
  for (; i < u.size() && is_digit(u[i]); ++i) push_digit(n, digit_value(u[i]));
  return n > 0 ? n : 1;
}

std::optional<std::string> classify_rejection(std::string_view msg, std::optional<long long> waitsec,
                                              const Json& payload) {
  if (waitsec || parse_waitsec(payload, msg)) return THROTTLED;
  auto has = [&](std::string_view needle) { return msg.find(needle) != std::string_view::npos; };
  if (has("bind userid error")) return BOUND;
  if (has("userid error2")) return WRONG_PASSWORD;
  if (has("userid error1")) return WRONG_ACCOUNT;
  if (utf8::ascii_lower(msg).find("limit users err") != std::string::npos) return LIMIT_USERS;
  return std::nullopt;
}

std::string rejection_text(const std::optional<std::string>& kind, std::string_view fallback) {
  if (kind == WRONG_ACCOUNT) return "学号或运营商选错了,核对一下再试";
  if (kind == WRONG_PASSWORD) return "密码不对,改一下再试";
  if (kind == BOUND) return "密码是对的,但这个账号被绑在别处/受限 — 去自助服务平台看看绑定";
  if (kind == LIMIT_USERS) return "这个学号已在别的设备上登录(比如在别处登过没下线),那边下线后若纳会自动登好";
  return std::string(fallback);
}

std::optional<std::string> chkstatus_uid(const platform::Ports& ports, std::string_view base, double timeout) {
  auto resp = ports.http.send(portal_get(std::string(base) + CHKSTATUS_PATH + "?callback=dr1003", base, timeout));
  if (request_failed(resp)) return std::nullopt;
  auto obj = parse_jsonp(platform::decode_gbk(resp.body));
  if (!obj) return std::nullopt;
  Json v;
  auto it = obj->find("uid");
  if (it != obj->end() && !it->is_null()) {
    v = *it;
  } else if (auto d = obj->find("DDDDD"); d != obj->end()) {
    v = *d;
  }
  if (v.is_null()) return std::nullopt;
  std::string uid = utf8::trim(value_text(v));
  if (uid.empty()) return std::nullopt;
  return uid;
}

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

size_t skip_ws(std::string_view s, size_t i) {
  while (i < s.size() && is_ws(s[i])) ++i;
  return i;
}

// `name` <ws> "=" <ws>, returning the position after it for each occurrence
// until `take` accepts one.
template <class F>
bool find_assignment(std::string_view page, std::string_view name, F take) {
  for (size_t p = page.find(name); p != std::string_view::npos; p = page.find(name, p + 1)) {
    size_t i = skip_ws(page, p + name.size());
    if (i >= page.size() || page[i] != '=') continue;
    if (take(skip_ws(page, i + 1))) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> parse_logout_endpoint(std::string_view portal_html, std::string_view base) {
  std::string port, path;
  bool has_port = find_assignment(portal_html, "authlogoutport", [&](size_t i) {
    size_t j = i;
    while (j < portal_html.size() && portal_html[j] >= '0' && portal_html[j] <= '9') ++j;
    if (j == i) return false;
    port = std::string(portal_html.substr(i, j - i));
    return true;
  });
  // The closing quote found for one candidate serves the later ones up to
  // it, so the page is scanned once however many candidates it holds.
  size_t quote = 0;
  bool quote_known = false;
  bool has_path = find_assignment(portal_html, "authlogoutpath", [&](size_t i) {
    if (i >= portal_html.size() || portal_html[i] != '\'') return false;
    if (!quote_known || (quote != std::string_view::npos && quote <= i)) {
      quote = portal_html.find('\'', i + 1);
      quote_known = true;
    }
    size_t end = quote;
    if (end == std::string_view::npos) return false;
    path = std::string(portal_html.substr(i + 1, end - i - 1));
    return true;
  });
  if (!has_port || !has_path) return std::nullopt;
  // Only a path on the portal's own host: "//evil/..." or "@evil/..." must
  // not move the request elsewhere.
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::string host = utf8::trim(url::host(base));
  if (host.empty()) return std::nullopt;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";  // IPv6 literal
  return "http://" + host + ":" + port + path;
}

std::optional<std::string> logout(const platform::Ports& ports, std::string_view portal_html, std::string_view base,
                                  double timeout) {
  auto endpoint = parse_logout_endpoint(portal_html, base);
  if (!endpoint) return std::nullopt;
  size_t got = 0;
  auto resp = ports.http.stream(portal_get(*endpoint, base, timeout), [&](std::string_view block) {
    got += block.size();
    return got < 256;  // the answer itself means nothing to us
  });
  // A cut-short read keeps its status: an error page is a failed logout too.
  bool read = resp.answered() || resp.error == platform::HttpError::aborted;
  bool fine = read && resp.status > 0 && resp.status < 400;
  if (!fine) log.info(fmt::format("drcom: 注销请求异常({},交由探测判定)", read ? "http-status" : failure_kind(resp)));
  return endpoint;
}

std::map<std::string, std::string> parse_operators(std::string_view portal_html) {
  std::map<std::string, std::string> out;
  std::string text;
  // The end found for one candidate serves every later one before it: the
  // page is scanned once however many candidates it holds.
  size_t end = 0;
  bool end_known = false;
  bool found = find_assignment(portal_html, "carrier", [&](size_t i) {
    if (i >= portal_html.size() || portal_html[i] != '\'') return false;
    if (!end_known || (end != std::string_view::npos && end <= i)) {
      // The text ends at the first quote that is followed by ";".
      end_known = true;
      for (end = portal_html.find('\'', i + 1); end != std::string_view::npos; end = portal_html.find('\'', end + 1)) {
        size_t j = skip_ws(portal_html, end + 1);
        if (j < portal_html.size() && portal_html[j] == ';') break;
      }
    }
    if (end == std::string_view::npos) return false;
    text = std::string(portal_html.substr(i + 1, end - i - 1));
    return true;
  });
  if (!found) return out;
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return out;
  auto yys = doc->find("yys");
  if (yys == doc->end() || !yys->is_object()) return out;
  auto data = yys->find("data");
  if (data == yys->end() || !data->is_array()) return out;
  for (const Json& e : *data) {
    if (!e.is_object()) continue;
    auto name = e.find("name");
    if (name == e.end() || name->is_null()) continue;
    std::string n = value_text(*name);
    if (n.empty()) continue;
    auto suffix = e.find("suffix");
    out[n] = (suffix == e.end() || suffix->is_null()) ? "" : value_text(*suffix);
  }
  return out;
}

}  // namespace ronavi::drcom
