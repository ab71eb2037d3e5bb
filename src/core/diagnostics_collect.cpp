// Gathering the diagnostic bundle: each item on its own, a failed item
// leaving only its short kind in the errors list.

#include "core/diagnostics.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <exception>
#include <system_error>

#include "core/config.h"
#include "core/crashlog.h"
#include "core/detect.h"
#include "core/drcom.h"
#include "core/logstore.h"
#include "core/notify.h"
#include "core/operators.h"
#include "core/paths.h"
#include "core/runstate.h"
#include "core/sysinfo.h"
#include "core/updater.h"
#include "base/files.h"
#include "base/timeutil.h"
#include "base/url.h"
#include "base/utf8.h"
#include "core/wifictl.h"
#include "platform/clock.h"
#include "platform/ports.h"
#include "platform/env.h"
#include "platform/http.h"
#include "platform/sysinfo.h"
#include "platform/textcodec.h"

namespace ronavi::diagnostics {
namespace {

// The instant this process started, for proc_uptime_s.
const double g_process_start = platform::system_clock().monotonic();

// The bundle's words for a task's triggers, each once, in a fixed order.
Json trigger_words(const std::vector<platform::TriggerKind>& kinds) {
  using K = platform::TriggerKind;
  auto has = [&](std::initializer_list<K> any) {
    for (K k : any)
      if (std::find(kinds.begin(), kinds.end(), k) != kinds.end()) return true;
    return false;
  };
  Json words = Json::array();
  if (has({K::daily})) words.push_back("calendar");
  if (has({K::boot, K::wake, K::network_change})) words.push_back("event");
  if (has({K::interval})) words.push_back("time");
  return words;
}

// A failed item whose what() is already its kind.
struct ItemFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The short kind of a failure for the errors lists: never a message.
std::string kind_of(const std::exception& e) {
  if (dynamic_cast<const ItemFailure*>(&e)) return e.what();
  if (dynamic_cast<const platform::SysInfoError*>(&e)) {
    std::string w = e.what();
    bool word = !w.empty() && w.size() <= 24 &&
                std::all_of(w.begin(), w.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
    return word ? w : "query_failed";
  }
  if (dynamic_cast<const std::system_error*>(&e)) return "os_error";
  if (dynamic_cast<const nlohmann::json::exception*>(&e)) return "bad_data";
  return "error";
}

// Runs one item; a failure leaves its entry in `errors`.
template <class F>
void item(Json& errors, const char* name, F fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    errors.push_back(std::string(name) + ": " + kind_of(e));
  } catch (...) {
    errors.push_back(std::string(name) + ": error");
  }
}

std::string str_or(const Json& obj, const char* key, const std::string& d = "") {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return d;
  return obj[key].get<std::string>();
}

// "MM-DD" of a date.
std::string mmdd_of(const timeutil::Date& d) { return fmt::format("{:02d}-{:02d}", d.month, d.day); }

bool dotted_ipv4(const std::string& s, uint32_t* out = nullptr) {
  uint32_t v = 0;
  int groups = 0;
  size_t i = 0;
  while (groups < 4) {
    size_t start = i;
    unsigned n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) n = n * 10 + (s[i++] - '0');
    if (i == start || i - start > 3) return false;
    if (n > 255) return false;
    v = (v << 8) | n;
    ++groups;
    if (groups < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  if (i != s.size()) return false;
  if (out) *out = v;
  return true;
}

// Four groups of one to three digits (the DNS filter does not range-check).
bool dns_form(const std::string& s) {
  int groups = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start || i - start > 3) return false;
    ++groups;
    if (i == s.size()) break;
    if (s[i] != '.' || groups == 4) return false;
    ++i;
  }
  return groups == 4;
}

std::string portal_url(const Json& cfg) {
  std::string url = detect::base_url(cfg);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::pair<std::string, int> host_port(const std::string& portal) {
  std::string host = url::host(portal);
  if (host.empty()) host = url::host(detect::base_url(Json()));
  return {host, url::port_or(portal, 80)};
}

platform::HttpRequest portal_get(const std::string& url, double timeout) {
  platform::HttpRequest req;
  req.url = url;
  req.headers = {{"User-Agent", drcom::UA}};
  req.connect_timeout = req.read_timeout = timeout;
  req.total_deadline = timeout * 2;
  req.use_system_proxy = false;  // the portal is reached directly
  req.max_body = 1 << 20;
  return req;
}

// --- env -------------------------------------------------------------------

std::string runtime_text() {
#if defined(__clang__)
  return fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__MINGW32__)
  return fmt::format("mingw-w64 GCC {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#elif defined(__GNUC__)
  return fmt::format("GCC {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "C++";
#endif
}

Json collect_env(const Json& cfg, const platform::Ports& ports) {
  Json env = Json::object();
  Json errors = Json::array();
  env["errors"] = Json::array();
  env["os"] = "";
  env["clock_skew_s"] = nullptr;
  env["adapters"] = Json::array();
  env["dns"] = Json::array();
  env["proxy"] = Json{{"system", false}, {"env", false}};
  env["av"] = Json::object();
  env["webview2"] = nullptr;
  env["power"] = Json::object();
  platform::SystemInfo& info = ports.sys;

  item(errors, "os", [&] {
    auto v = info.os_version();
    env["os"] = os_text(v.family, v.build, v.version_text, v.arch);
  });
  item(errors, "clock_skew", [&] {
    auto resp = ports.http.send(portal_get(portal_url(cfg) + "/", PROBE_TIMEOUT));
    if (drcom::request_failed(resp)) throw ItemFailure(drcom::failure_kind(resp));
    auto date = resp.header("Date");
    if (!date) return;
    auto t = timeutil::parse_http_date(*date);
    if (!t) throw ItemFailure("bad_date");
    env["clock_skew_s"] = std::round((*t - ports.clock.now()) * 10) / 10;
  });
  std::optional<std::vector<platform::NetInterface>> nics;
  std::string nic_error;
  try {
    nics = info.net_interfaces();
  } catch (const std::exception& e) {
    nic_error = kind_of(e);
  }
  item(errors, "adapters", [&] {
    if (!nics) throw ItemFailure(nic_error);
    std::optional<std::string> ssid = wifictl::current_ssid(ports);
    Json list = Json::array();
    for (const auto& n : *nics) {
      Json a = Json::object();
      a["name"] = n.name;
      a["kind"] = adapter_kind(n.name, n.description, n.is_wireless);
      a["ip"] = n.ipv4 ? Json(*n.ipv4) : Json();
      a["up"] = n.is_up;
      if (a["kind"] == "wifi" && n.is_up && ssid) a["ssid"] = *ssid;
      list.push_back(a);
    }
    env["adapters"] = list;
  });
  item(errors, "dns", [&] {
    if (!nics) throw ItemFailure(nic_error);
    Json list = Json::array();
    for (const auto& n : *nics)
      for (const auto& d : n.dns)
        if (dns_form(d) && d.rfind("127.", 0) != 0 && std::find(list.begin(), list.end(), Json(d)) == list.end())
          list.push_back(d);
    env["dns"] = list;
  });
  item(errors, "proxy", [&] {
    bool from_env = false;
    for (const char* k : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
      if (auto v = platform::env_get(k); v && !v->empty()) from_env = true;
    env["proxy"]["env"] = from_env;
    env["proxy"]["system"] = info.system_proxy_enabled();
  });
  item(errors, "av", [&] {
    std::vector<std::string> names = info.antivirus_products();
    if (names.empty()) return;
    for (auto& n : names) n = utf8::ascii_lower(n);
    auto any = [&](std::initializer_list<const char*> words) {
      for (const auto& n : names)
        for (const char* w : words)
          if (n.find(w) != std::string::npos) return true;
      return false;
    };
    env["av"] =
        Json{{"huorong", any({"huorong", "火绒"})}, {"qihoo360", any({"360"})}, {"defender", any({"defender"})}};
  });
  item(errors, "webview2", [&] {
    auto v = info.webview2_version();
    env["webview2"] = v ? Json(*v) : Json();
  });
  item(errors, "power", [&] {
    Json power = Json::object();
    auto boot = sysinfo::boot_at(info);
    power["boot_at"] = boot ? Json(*boot) : Json();
    if (boot && boot->size() == 19) {
      timeutil::LocalTime lt;
      if (std::sscanf(boot->c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &lt.year, &lt.month, &lt.day, &lt.hour, &lt.minute,
                      &lt.second) == 6) {
        double up = ports.clock.now() - timeutil::from_local(lt);
        power["uptime_s"] = static_cast<long long>(std::max(0.0, std::floor(up)));
      }
    }
    env["power"] = power;
  });
  // The program's own build stands where an interpreter's version would.
  env["runtime"] = runtime_text();
  env["errors"] = errors;
  return env;
}

// --- self ------------------------------------------------------------------

// A stored date as the bundle shows it: "MM-DD", none for an empty one.
std::optional<std::string> short_date(const std::optional<std::string>& date) {
  if (!date || date->empty()) return std::nullopt;
  if (auto d = timeutil::parse_date(*date)) return mmdd_of(*d);
  return date;
}

Json state_snapshot() {
  ensure::RunState s = ensure::load_state();
  s.last_settle_date = short_date(s.last_settle_date);
  s.last_unreachable_date = short_date(s.last_unreachable_date);
  if (s.last_result && !s.last_result->date.empty()) s.last_result->date = short_date(s.last_result->date).value();
  ensure::Keyed<ensure::SentMark> sent;
  for (auto [kind, mark] : s.notify_sent) {
    mark.date = short_date(mark.date).value_or("");
    sent.append(kind, mark);
  }
  s.notify_sent = sent;
  return s;
}

Json collect_self(const Json& cfg, const platform::Ports& ports) {
  Json self = Json::object();
  Json errors = Json::array();
  self["errors"] = Json::array();
  self["installed_at"] = nullptr;
  self["config"] = Json::object();
  self["state"] = Json::object();
  self["tasks"] = Json::array();
  self["notify"] = Json::object();

  item(errors, "installed_at", [&] {
    auto t = ports.sys.created_at(paths::data_dir());
    self["installed_at"] = t ? Json(timeutil::date_str(*t)) : Json();
  });
  item(errors, "config", [&] {
    Json c = Json::object();
    auto copy = [&](const char* out, const char* in) { c[out] = cfg.contains(in) ? cfg[in] : Json(); };
    for (const char* k :
         {"trigger_time", "operator", "heartbeat_minutes", "boot_login", "wake_login", "patrol_enabled"})
      copy(k, k);
    copy("patrol_interval_minutes", "patrol_minutes");
    for (const char* k :
         {"wifi_fallback_enabled", "wifi_fallback_ssid", "vacation_silence", "notifications", "master", "tasks_rev"})
      copy(k, k);
    self["config"] = c;
  });
  item(errors, "state", [&] { self["state"] = state_snapshot(); });
  item(errors, "tasks", [&] {
    Json list = Json::array();
    long long rev_cfg = scheduler::tasks_rev_of(cfg);
    for (const char* name : scheduler::TASK_NAMES) {
      auto task = scheduler::query_task(ports, name);
      bool registered = task.has_value();
      auto rt = scheduler::task_runtime_info(ports, name);
      Json t = Json::object();
      t["name"] = name;
      t["registered"] = registered;
      t["last_run"] = rt && rt->contains("last_run") ? (*rt)["last_run"] : Json();
      t["last_result"] = rt && rt->contains("last_result") ? (*rt)["last_result"] : Json();
      if (registered) {
        auto rev = scheduler::parse_rev(task->description);
        t["rev"] = rev ? Json(*rev) : Json();
        t["rev_match"] = rev && *rev == rev_cfg;
        t["triggers"] = trigger_words(task->triggers);
        t["action_cmd"] = task->program.empty() ? Json() : Json(task->program);
        t["action_ok"] = scheduler::action_target_exists(task);
      }
      list.push_back(t);
    }
    self["tasks"] = list;
  });
  item(errors, "notify", [&] {
    self["notify"] = Json{{"aumid", notify::AUMID},
                          {"aumid_registered", notify::aumid_registered(ports)},
                          {"protocol_registered", notify::protocol_registered(ports)}};
  });
  self["proc_uptime_s"] = static_cast<long long>(std::max(0.0, ports.clock.monotonic() - g_process_start));
  self["errors"] = errors;
  return self;
}

// --- net / server ----------------------------------------------------------

Json collect_net(const Json& cfg, const platform::Ports& ports) {
  Json net = Json::object();
  Json errors = Json::array();
  net["errors"] = Json::array();
  net["dns_resolved"] = nullptr;
  net["tcp"] = nullptr;
  net["http"] = nullptr;
  net["latency_ms"] = nullptr;
  net["route_iface"] = nullptr;
  const std::string url = portal_url(cfg);
  // Named variables, not a structured binding: clang 14 (the fuzz build)
  // cannot capture those in the lambdas below.
  const auto host_and_port = host_port(url);
  const std::string& host = host_and_port.first;
  const int port = host_and_port.second;
  platform::SystemInfo& info = ports.sys;

  item(errors, "dns", [&] { net["dns_resolved"] = info.resolve_first(host, port); });
  item(errors, "tcp", [&] {
    info.tcp_connect(host, port, TCP_TIMEOUT);
    net["tcp"] = true;
  });
  item(errors, "http", [&] {
    double t0 = ports.clock.monotonic();
    auto resp = ports.http.send(portal_get(url + "/", PROBE_TIMEOUT));
    double t1 = ports.clock.monotonic();
    if (!resp.answered()) throw ItemFailure(drcom::failure_kind(resp));
    net["http"] = resp.status;
    net["latency_ms"] = static_cast<long long>(std::llround((t1 - t0) * 1000));
  });
  item(errors, "route", [&] {
    if (!dotted_ipv4(host)) return;
    auto idx = route_index(host, info.ipv4_routes());
    if (!idx) return;
    std::string name = std::to_string(*idx);
    try {
      for (const auto& n : info.net_interfaces())
        if (n.index && *n.index == *idx) {
          name = n.name;
          break;
        }
    } catch (const std::exception&) {
    }
    net["route_iface"] = name;
  });
  net["errors"] = errors;
  return net;
}

Json collect_server(const Json& cfg, const platform::Ports& ports, const std::vector<timeutil::Date>& days,
                    const std::vector<std::vector<Json>>& entries) {
  Json server = Json::object();
  Json errors = Json::array();
  server["errors"] = Json::array();
  server["chkstatus"] = Json{{"state", "unreachable"}, {"raw_head", ""}};
  server["last_verdict"] = nullptr;
  const std::string url = portal_url(cfg);

  item(errors, "chkstatus", [&] {
    auto req = portal_get(url + drcom::CHKSTATUS_PATH + "?callback=dr1003", PROBE_TIMEOUT);
    req.headers.emplace_back("Referer", url + "/");
    auto resp = ports.http.send(req);
    auto head_of = [&] { return platform::decode_gbk(std::string_view(resp.body).substr(0, 1024)); };
    if (resp.answered() && resp.status == 400) {
      server["chkstatus"] = Json{{"state", "no_session"}, {"raw_head", utf8::head(head_of(), 120)}};
      return;
    }
    if (drcom::request_failed(resp)) throw ItemFailure(drcom::failure_kind(resp));
    std::string body = head_of();
    std::string state = "no_session";
    if (auto obj = drcom::parse_jsonp(body)) {
      // uid, or else DDDDD: a blank uid leaves the answer to DDDDD.
      for (const char* k : {"uid", "DDDDD"}) {
        if (!obj->contains(k)) continue;
        const Json& v = (*obj)[k];
        std::string s = v.is_string() ? v.get<std::string>() : v.is_null() ? "" : v.dump();
        if (utf8::trim(s).empty()) continue;
        state = "uid_online";
        break;
      }
    }
    server["chkstatus"] = Json{{"state", state}, {"raw_head", drcom::scrub_uids(utf8::head(body, 120))}};
  });
  item(errors, "last_verdict", [&] {
    for (size_t d = 0; d < days.size(); ++d) {
      const auto& es = entries[d];
      for (auto it = es.rbegin(); it != es.rend(); ++it) {
        if (!it->contains("data") || !(*it)["data"].is_object()) continue;
        const Json& data = (*it)["data"];
        if (!data.contains("rej")) continue;
        const Json& rej = data["rej"];
        if (rej.is_null() || (rej.is_string() && rej.get<std::string>().empty())) continue;
        Json v = Json::object();
        v["ts"] = mmdd_of(days[d]) + " " + str_or(*it, "ts");
        v["rej"] = rej;
        if (data.contains("body_head")) v["msga"] = data["body_head"];
        for (const char* k : {"server_view_ip", "mac_hint", "aolno", "ubind"})
          if (data.contains(k)) v[k] = data[k];
        server["last_verdict"] = v;
        return;
      }
    }
  });
  server["errors"] = errors;
  return server;
}

bool non_empty(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_object() || v.is_array() || v.is_string())
    return !v.empty() && !(v.is_string() && v.get<std::string>().empty());
  return true;
}

// Student numbers out: every run the scrubber knows, and the configured
// account itself wherever it stands (it need not be all digits).
void scrub(Json& v, const std::string& uid) {
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    if (utf8::length(uid) > 8) {
      const std::string masked = drcom::mask_uid(uid);
      for (size_t p = s.find(uid); p != std::string::npos; p = s.find(uid, p + masked.size()))
        s.replace(p, uid.size(), masked);
    }
    v = drcom::scrub_uids(s);
  } else if (v.is_array() || v.is_object()) {
    for (auto& c : v) scrub(c, uid);
  }
}

}  // namespace

std::string adapter_kind(const std::string& name, const std::string& description, bool is_wireless) {
  std::string t = utf8::ascii_lower(name + " " + description);
  auto has = [&](std::initializer_list<const char*> ws) {
    for (const char* w : ws)
      if (t.find(w) != std::string::npos) return true;
    return false;
  };
  if (has({"tap", "tun", "clash", "wireguard", "openvpn", "vpn", "tailscale", "sing-box", "v2ray"})) return "tun";
  if (has({"virtualbox", "vmware", "hyper-v", "vethernet", "loopback", "bluetooth"})) return "vm";
  if (is_wireless || has({"wireless", "wi-fi", "wifi", "wlan", "802.11", "无线"})) return "wifi";
  return "ethernet";
}

std::string os_text(const std::string& family, long long build, const std::string& version_text,
                    const std::string& arch) {
  if (family != "Windows") return utf8::trim(family + " " + version_text + " " + arch);
  if (build <= 0) {
    // The third dotted number of a version text such as 10.0.22631.
    size_t a = version_text.find('.');
    size_t b = a == std::string::npos ? a : version_text.find('.', a + 1);
    if (b != std::string::npos) {
      std::string n;
      for (size_t i = b + 1; i < version_text.size() && std::isdigit(static_cast<unsigned char>(version_text[i])); ++i)
        n += version_text[i];
      if (!n.empty() && n.size() < 10) build = std::stoll(n);
    }
  }
  return fmt::format("Windows {} {} {}", build >= 22000 ? 11 : 10, build, arch);
}

long long sys_build(platform::SystemInfo& info) {
  try {
    auto v = info.os_version();
    return v.family == "Windows" ? v.build : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

Json runlog_tail(const std::string& bytes) {
  std::vector<std::string> lines = utf8::split_lines(utf8::sanitize(bytes));
  Json out = Json::object();
  out["bytes"] = static_cast<long long>(bytes.size());
  out["total_lines"] = static_cast<long long>(lines.size());
  size_t keep_from = 0;
  if (static_cast<long long>(bytes.size()) > RUNLOG_BUDGET_BYTES ||
      static_cast<long long>(lines.size()) > RUNLOG_MAX_LINES) {
    long long total = 0;
    size_t kept = 0;
    size_t i = lines.size();
    while (i > 0) {
      long long cost = static_cast<long long>(lines[i - 1].size()) + 1;
      if (kept > 0 && (total + cost > RUNLOG_BUDGET_BYTES || kept >= static_cast<size_t>(RUNLOG_MAX_LINES))) break;
      total += cost;
      ++kept;
      --i;
    }
    keep_from = i;
  }
  out["omitted_lines"] = static_cast<long long>(keep_from);
  Json kept = Json::array();
  for (size_t i = keep_from; i < lines.size(); ++i) kept.push_back(lines[i]);
  out["lines"] = kept;
  return out;
}

Json trim_day(const std::vector<Json>& entries) {
  auto shape = [](const Json& e) {
    Json o = Json::object();
    o["ts"] = str_or(e, "ts");
    o["level"] = str_or(e, "level");
    o["text"] = str_or(e, "text");
    if (e.is_object() && e.contains("data") && non_empty(e["data"])) o["data"] = e["data"];
    return o;
  };
  Json out = Json::array();
  if (entries.size() <= static_cast<size_t>(LOG_DAY_CAP)) {
    for (const auto& e : entries) out.push_back(shape(e));
    return out;
  }
  for (size_t i = 0; i < static_cast<size_t>(LOG_HEAD); ++i) out.push_back(shape(entries[i]));
  size_t left = entries.size() - LOG_HEAD - LOG_TAIL;
  out.push_back(Json{{"ts", ""}, {"level", "note"}, {"text", fmt::format("(中间略去 {} 条)", left)}});
  for (size_t i = entries.size() - LOG_TAIL; i < entries.size(); ++i) out.push_back(shape(entries[i]));
  return out;
}

std::optional<long long> route_index(const std::string& host, const std::vector<platform::Ipv4Route>& routes) {
  uint32_t h = 0;
  if (!dotted_ipv4(host, &h)) return std::nullopt;
  int best_bits = -1;
  std::optional<long long> best;
  for (const auto& r : routes) {
    uint32_t dest = 0, mask = 0;
    if (!dotted_ipv4(r.destination, &dest) || !dotted_ipv4(r.mask, &mask)) continue;
    if ((h & mask) != (dest & mask)) continue;
    int bits = std::popcount(mask);
    if (bits > best_bits) {
      best_bits = bits;
      best = r.interface_index;
    }
  }
  return best;
}

std::string last_fail_when(const platform::Clock& clock) {
  double now = clock.now();
  timeutil::Date today = timeutil::date_of(now);
  for (int i = 0; i < LOG_DAYS; ++i) {
    timeutil::Date d = timeutil::add_days(today, -i);
    auto es = logstore::read_day(timeutil::to_string(d));
    for (auto it = es.rbegin(); it != es.rend(); ++it)
      if (str_or(*it, "level") == "fail") return utf8::trim(mmdd_of(d) + " " + utf8::head(str_or(*it, "ts"), 5));
  }
  return "";
}

Json collect(const platform::Ports& ports, const Json& kind) {
  Json cfg = config::load();  // the only failure that reaches the caller
  bool full = false;
  if (kind.is_array())
    for (const auto& k : kind)
      if (k == "problem") full = true;

  Json bundle = Json::object();
  Json top_errors = Json::array();
  bundle["env"] = collect_env(cfg, ports);
  try {
    bundle["self"] = collect_self(cfg, ports);
  } catch (const std::exception& e) {
    bundle["self"] = Json{{"errors", Json::array({"self: " + kind_of(e)})}};
  }
  if (full) {
    double now = ports.clock.now();
    timeutil::Date today = timeutil::date_of(now);
    std::vector<timeutil::Date> days;
    std::vector<std::vector<Json>> entries;
    for (int i = 0; i < LOG_DAYS; ++i) {
      days.push_back(timeutil::add_days(today, -i));
      entries.push_back(logstore::read_day(timeutil::to_string(days.back())));
    }
    try {
      bundle["net"] = collect_net(cfg, ports);
    } catch (const std::exception& e) {
      bundle["net"] = Json{{"errors", Json::array({"net: " + kind_of(e)})}};
    }
    try {
      bundle["server"] = collect_server(cfg, ports, days, entries);
    } catch (const std::exception& e) {
      bundle["server"] = Json{{"errors", Json::array({"server: " + kind_of(e)})}};
    }
    try {
      Json list = Json::array();
      for (auto& c : crashlog::recent(crashlog::RECENT_FOR_DIAG)) list.push_back(c);
      bundle["crashes"] = list;
    } catch (const std::exception& e) {
      bundle["crashes"] = Json::array();
      top_errors.push_back("crashes: " + kind_of(e));
    }
    try {
      Json logs = Json::array();
      std::vector<std::string> marks;
      for (size_t i = 0; i < days.size(); ++i) {
        if (entries[i].empty()) continue;
        Json trimmed = trim_day(entries[i]);
        logs.push_back(Json{{"date", mmdd_of(days[i])}, {"entries", trimmed}});
        std::string mark = "–";
        for (const auto& e : trimmed) {
          std::string lv = e["level"].get<std::string>();
          if (lv == "fail")
            mark = "✗";
          else if (lv == "ok" && e["text"].get<std::string>().rfind("已登录", 0) == 0)
            mark = "✓";
        }
        marks.insert(marks.begin(), mmdd_of(days[i]) + " " + mark);
      }
      bundle["logs"] = logs;
      std::string summary;
      for (size_t i = 0; i < marks.size(); ++i) summary += (i ? " · " : "") + marks[i];
      if (!summary.empty()) bundle["summary"] = summary;
    } catch (const std::exception& e) {
      bundle["logs"] = Json::array();
      top_errors.push_back("logs: " + kind_of(e));
    }
    try {
      auto p = files::u8path(paths::run_log_path());
      std::error_code ec;
      if (!std::filesystem::exists(p, ec) && !ec) {
        bundle["runlog"] = Json{{"bytes", 0}, {"total_lines", 0}, {"omitted_lines", 0}, {"lines", Json::array()}};
      } else {
        auto bytes = files::read(p);
        if (!bytes) throw ItemFailure("unreadable");
        bundle["runlog"] = runlog_tail(*bytes);
      }
    } catch (const std::exception& e) {
      bundle["runlog"] = Json::object();
      top_errors.push_back("runlog: " + kind_of(e));
    }
  }
  bundle["latest_ver"] = nullptr;
  try {
    if (auto doc = updater::fetch_manifest(ports, PROBE_TIMEOUT))
      if (const std::string latest = doc->at("latest").get<std::string>(); !latest.empty())
        bundle["latest_ver"] = utf8::head(latest, 20);
  } catch (const std::exception&) {  // no version to compare is no reason to lose the bundle
  }
  if (!top_errors.empty()) {
    Json& self = bundle["self"];
    if (!self.contains("errors") || !self["errors"].is_array()) self["errors"] = Json::array();
    for (auto& e : top_errors) self["errors"].push_back(e);
  }
  scrub(bundle, utf8::trim(str_or(cfg, "uid")));
  return bundle;
}

}  // namespace ronavi::diagnostics
