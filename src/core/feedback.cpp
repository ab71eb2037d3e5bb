#include "core/feedback.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>

#include "core/config.h"
#include "core/logsetup.h"
#include "core/operators.h"
#include "core/paths.h"
#include "core/site.h"
#include "core/updater.h"
#include "base/files.h"
#include "base/timeutil.h"
#include "base/url.h"
#include "base/utf8.h"
#include "core/version.h"
#include "platform/ports.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "base/newfile.h"

namespace ronavi::feedback {
namespace {

namespace fs = std::filesystem;
const Logger log{"ronavi.core.feedback"};

// Local time in whole seconds without a zone, the form parse_iso_local() reads back.
std::string iso_local(double t) { return timeutil::format(t, "%Y-%m-%dT%H:%M:%S"); }
std::string hhmm(double t) { return timeutil::format(t, "%H:%M"); }

std::optional<double> parse_iso_local(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string s = v.get<std::string>();
  timeutil::LocalTime lt;
  char sep = 0;
  if (s.size() != 19 ||
      std::sscanf(s.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &lt.year, &lt.month, &lt.day, &sep, &lt.hour, &lt.minute,
                  &lt.second) != 7 ||
      sep != 'T')
    return std::nullopt;
  if (!timeutil::parse_date(s.substr(0, 10)) || lt.hour > 23 || lt.minute > 59 || lt.second > 60) return std::nullopt;
  return timeutil::from_local(lt);
}

Outcome attempt(const platform::Ports& ports, const Options& options, const Json& payload) {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = options.url.empty() ? FB_URL() : options.url;
  req.headers = {{"Content-Type", "application/json; charset=utf-8"},
                 {"User-Agent", std::string(UA_PREFIX) + "/" + VERSION}};
  req.body = json::dump_compact(payload);
  req.connect_timeout = req.read_timeout = TIMEOUT_S;
  req.total_deadline = TIMEOUT_S * 2;
  req.follow_redirects = false;  // the body goes to the endpoint and nowhere else
  req.use_system_proxy = true;
  req.max_body = 64 * 1024;
  std::string scheme = url::scheme(req.url);
  if (scheme != "http" && scheme != "https") {
    Outcome o;
    o.code = E_NET_OFFLINE;
    return o;
  }
  return classify(ports.http.send(req));
}

std::string item_bytes(const Json& item) { return json::dump_compact(item); }

// The claim of one item: a file created exclusively beside it.
struct Claim {
  fs::path path;
  bool held = false;
  Claim(const fs::path& dir, const std::string& stem) : path(dir / files::u8path("." + stem + ".claim")) {
    for (int round = 0; round < 2 && !held; ++round) {
      try {
        held = files::write_new_file(files::u8string(path), std::to_string(platform::process_id()));
      } catch (const std::exception&) {
        return;
      }
      if (held || round) break;
      // Taken: by a live pump, or by one that died mid-attempt.
      std::error_code ec;
      auto mt = fs::last_write_time(path, ec);
      if (ec) continue;  // gone meanwhile: try once more
      auto age = std::chrono::duration<double>(fs::file_time_type::clock::now() - mt).count();
      if (age < CLAIM_STALE_S) return;
      files::remove_quietly(path);
    }
  }
  ~Claim() {
    if (held) files::remove_quietly(path);
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
};

// Unreadable, damaged or non-object files give nullopt. They stay on disk, and both pump() and
// status() pass over them.
std::optional<Json> read_item(const fs::path& p) {
  auto bytes = files::read(p);
  if (!bytes) return std::nullopt;
  // Bytes that sanitize() would change are not valid text, so the file is refused instead of being
  // sent altered.
  if (utf8::sanitize(*bytes) != *bytes) return std::nullopt;
  auto doc = json::parse(*bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

// Collects the paths before returning, so pump() can delete and rewrite files without disturbing
// the directory scan. A missing directory gives an empty list. The names are random ids, so
// sorting makes the order stable but not chronological.
std::vector<fs::path> item_files(const std::string& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(files::u8path(dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = files::u8string(it->path().filename());
    if (name.size() > 5 && name.ends_with(".json") && name[0] != '.') out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> skipped_version() {
  auto bytes = files::read(files::u8path(paths::update_state_path()));
  if (!bytes) return std::nullopt;
  auto doc = json::parse(*bytes);
  if (!doc || !doc->is_object() || !doc->contains("skipped") || !(*doc)["skipped"].is_string()) return std::nullopt;
  std::string s = (*doc)["skipped"].get<std::string>();
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

std::string FB_URL() { return site::feedback_url(); }

Json Outcome::to_json() const {
  switch (kind) {
    case Kind::submitted:
      return Json{{"result", "submitted"}, {"id", id}};
    case Kind::submitted_degraded:
      return Json{{"result", "submitted_degraded"}, {"id", id}};
    case Kind::queued:
      return Json{{"result", "queued"}, {"code", code}, {"next_attempt_at", next_attempt_at}};
    case Kind::rejected:
      return Json{{"result", "rejected"}, {"detail", detail}};
    case Kind::retry:
      break;
  }
  return Json{{"result", "retry"}, {"code", code}};
}

// Returns the message for the first broken rule, or nullopt. submit() does not call it, so callers
// check first; both trim the same way, so the lengths tested here are those sent.
std::optional<std::string> validate_input(const Json& kind, const std::string& what, const std::string& contact) {
  // The empty test is needed because all_of is true for an empty array. One unknown kind refuses
  // the whole list.
  bool kinds_ok = kind.is_array() && !kind.empty() && std::all_of(kind.begin(), kind.end(), [](const Json& k) {
                    return k == "problem" || k == "suggestion";
                  });
  if (!kinds_ok) return std::string("至少选一个分类(问题 / 建议)");
  std::string w = utf8::trim(what), c = utf8::trim(contact);
  if (w.empty()) return std::string("说说具体情况(必填)");
  // The messages spell out 120 and 80, so a change to MAX_WHAT or MAX_CONTACT needs new text as
  // well.
  if (size_t n = utf8::length(w); n > MAX_WHAT) return fmt::format("具体情况限 120 字(现在 {} 字)", n);
  if (utf8::length(c) > MAX_CONTACT) return std::string("联系方式限 80 字");
  return std::nullopt;
}

Outcome classify(const platform::HttpResponse& r) {
  Outcome o;
  o.kind = Outcome::Kind::retry;
  if (!r.answered()) {
    using E = platform::HttpError;
    o.code = r.error == E::dns                                             ? E_NET_DNS
             : r.error == E::connect_timeout || r.error == E::read_timeout ? E_TIMEOUT
             : r.error == E::tls                                           ? E_NET_TLS
                                                                           : E_NET_OFFLINE;
    return o;
  }
  auto doc = json::parse(r.body);
  Json body = doc && doc->is_object() ? *doc : Json();
  auto field = [&](const char* k) -> std::string {
    if (!body.is_object() || !body.contains(k)) return "";
    const Json& v = body[k];
    return v.is_string() ? v.get<std::string>() : v.is_null() ? "" : v.dump();
  };
  // Only a success body that is not JSON at all means no real answer; JSON
  // of another shape is an answer we do not know.
  if (r.status >= 200 && r.status < 300 && !doc) {
    o.code = E_NET_OFFLINE;
    return o;
  }
  std::string code = field("code");
  if (r.status == 200 && code == "SUBMITTED") {
    o.kind = Outcome::Kind::submitted;
    o.id = field("id");
  } else if (r.status == 200 && code == "SUBMITTED_DEGRADED") {
    o.kind = Outcome::Kind::submitted_degraded;
    o.id = field("id");
  } else if (r.status == 400 && code == "VALIDATION") {
    o.kind = Outcome::Kind::rejected;
    o.detail = body.contains("message") && body["message"].is_string() && !body["message"].get<std::string>().empty()
                   ? utf8::head(body["message"].get<std::string>(), 200)
                   : "内容不合法";
  } else if (r.status == 429) {
    o.code = RATE_LIMITED;
    if (body.is_object() && body.contains("retry_after") && body["retry_after"].is_number()) {
      double ra = body["retry_after"].get<double>();
      if (std::isfinite(ra)) o.retry_after = static_cast<long long>(std::clamp(std::trunc(ra), -1e9, 1e9));
    }
  } else if (r.status == 503) {
    o.code = SINK_DOWN;
  } else if (r.status >= 500) {
    o.code = E_HTTP_5XX;
  } else {
    o.code = E_UNKNOWN;
  }
  return o;
}

// The index stops at 3, so the fifth failure waits as long as the third. The server's retry_after
// can lengthen the wait but not shorten it.
double backoff_s(long long attempts, std::optional<long long> retry_after) {
  double d = BACKOFF_S[std::clamp<long long>(attempts, 0, 3)];
  if (retry_after && static_cast<double>(*retry_after) > d) d = static_cast<double>(*retry_after);
  return d;
}

std::string queue_dir(const Options& options) {
  return options.queue_dir.empty() ? paths::in_data_dir("feedback_queue") : options.queue_dir;
}

// Builds a random version 4 UUID as text. Each thread seeds its own generator once, with the
// process id mixed into the upper half of the seed.
std::string new_client_id() {
  thread_local std::mt19937_64 rng{std::random_device{}() ^ (static_cast<uint64_t>(platform::process_id()) << 32)};
  unsigned char b[16];
  for (int i = 0; i < 16; i += 8) {
    uint64_t v = rng();
    for (int j = 0; j < 8; ++j) b[i + j] = static_cast<unsigned char>(v >> (8 * j));
  }
  // Sets the version nibble to 4 and, in byte 8, the top two bits to binary 10: 0xff becomes 0x4f
  // here and 0xbf there.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string s;
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

// A source that throws costs its own fields, not the message: texts become null and the counts 0.
Json update_ctx() {
  Json ctx = Json::object();
  ctx["current_ver"] = VERSION;
  Json st;
  try {
    st = updater::check_stats_snapshot();
  } catch (...) {
  }
  // Gives null for a missing key and for a snapshot that could not be taken, so the type tests
  // below cover both.
  auto get = [&](const char* k) { return st.is_object() && st.contains(k) ? st[k] : Json(); };
  ctx["latest_ver"] = get("latest").is_string() ? get("latest") : Json();
  try {
    auto s = skipped_version();
    ctx["skipped_ver"] = s ? Json(*s) : Json();
  } catch (...) {
    ctx["skipped_ver"] = nullptr;
  }
  ctx["check_count"] = get("count").is_number() ? get("count") : Json(0);
  ctx["check_fail_count"] = get("fail").is_number() ? get("fail") : Json(0);
  ctx["last_check_at"] = get("last_at").is_string() ? get("last_at") : Json();
  return ctx;
}

Outcome submit(const platform::Ports& ports, const Json& kind, const std::string& what, const std::string& contact,
               const Options& options) {
  const std::string w = utf8::trim(what), c = utf8::trim(contact);
  const std::string client_id = new_client_id();
  const config::Config cfg = config::typed(config::load());
  Json bundle = diagnostics::collect(ports, kind);
  bool problem = kind.is_array() && std::find(kind.begin(), kind.end(), Json("problem")) != kind.end();

  Json payload = Json::object();
  payload["v"] = 2;
  payload["client_id"] = client_id;
  payload["sender_uid"] = cfg.uid;
  payload["app"] = "desktop";
  payload["app_ver"] = VERSION;
  payload["kind"] = kind;
  payload["what"] = w;
  payload["contact"] = c;
  payload["when"] = problem ? diagnostics::last_fail_when(ports.clock) : "";
  payload["update_ctx"] = update_ctx();
  for (auto it = bundle.begin(); it != bundle.end(); ++it) payload[it.key()] = it.value();

  Outcome o = attempt(ports, options, payload);
  if (o.final()) return o;

  const double now = ports.clock.now();
  const double due = now + std::max<double>(30, o.retry_after ? static_cast<double>(*o.retry_after) : 0);
  Json item = Json::object();
  item["client_id"] = client_id;
  item["created_at"] = iso_local(now);
  item["attempts"] = 0;
  item["next_attempt_at"] = iso_local(due);
  item["payload"] = payload;
  files::atomic_write(files::u8path(queue_dir(options)) / files::u8path(client_id + ".json"), item_bytes(item), "fb");
  log.info(fmt::format("feedback: 入队({})", o.code));
  Outcome q;
  q.kind = Outcome::Kind::queued;
  q.code = o.code;
  q.next_attempt_at = hhmm(due);
  return q;
}

std::vector<Outcome> pump(const platform::Ports& ports, const Options& options) {
  std::vector<Outcome> out;
  const double now = ports.clock.now();
  const std::string dir = queue_dir(options);
  for (const fs::path& p : item_files(dir)) {
    auto first = read_item(p);
    if (!first) continue;
    auto due = parse_iso_local(first->value("next_attempt_at", Json()));
    if (!due || *due > now) continue;

    std::string name = files::u8string(p.filename());
    Claim claim(p.parent_path(), name.substr(0, name.size() - 5));
    if (!claim.held) continue;  // another pump is on it
    // Read again under the claim: the other pump may have delivered or
    // rescheduled it meanwhile.
    auto item = read_item(p);
    if (!item) continue;
    due = parse_iso_local(item->value("next_attempt_at", Json()));
    if (!due || *due > now) continue;

    Json payload = item->contains("payload") && (*item)["payload"].is_object() ? (*item)["payload"] : Json::object();
    Outcome o = attempt(ports, options, payload);
    if (!o.final()) {
      long long attempts = 1;
      if (item->contains("attempts") && (*item)["attempts"].is_number_integer())
        attempts = std::clamp<long long>((*item)["attempts"].get<long long>(), 0, 1'000'000) + 1;
      double next = now + backoff_s(attempts, o.retry_after);
      (*item)["attempts"] = attempts;
      (*item)["next_attempt_at"] = iso_local(next);
      try {
        files::atomic_write(p, item_bytes(*item), "fb");
      } catch (const std::exception&) {
        log.warning(fmt::format("feedback: 队列重写失败({})", name));
      }
      Outcome q;
      q.kind = Outcome::Kind::queued;
      q.code = o.code;
      q.next_attempt_at = hhmm(next);
      out.push_back(q);
      continue;
    }
    std::error_code ec;
    fs::remove(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) log.warning(fmt::format("feedback: 移出队列失败({})", name));
    if (o.kind == Outcome::Kind::rejected) {
      std::string id = item->contains("client_id") && (*item)["client_id"].is_string()
                           ? utf8::head((*item)["client_id"].get<std::string>(), 64)
                           : "";
      log.warning(fmt::format("feedback: {} 被 VALIDATION 拒,已丢弃", drcom::scrub_uids(id)));
    }
    out.push_back(o);
  }
  return out;
}

Json status(const platform::Ports& ports, const Options& options) {
  long long pending = 0;
  std::optional<double> oldest;
  for (const fs::path& p : item_files(queue_dir(options))) {
    auto item = read_item(p);
    if (!item) continue;
    ++pending;
    if (auto t = parse_iso_local(item->value("created_at", Json())); t && (!oldest || *t < *oldest)) oldest = t;
  }
  Json out = Json::object();
  out["pending"] = pending;
  out["oldest_age_s"] =
      oldest ? Json(static_cast<long long>(std::max(0.0, std::floor(ports.clock.now() - *oldest)))) : Json();
  return out;
}

}  // namespace ronavi::feedback
