#include "core/runstate.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "core/logsetup.h"
#include "core/paths.h"
#include "base/files.h"
#include "base/timeutil.h"
#include "platform/clock.h"

namespace ronavi::ensure {
namespace {

const Logger LOG{"ronavi.core.ensure"};

// Catches std::exception so that a full disk or a locked file costs only this write and not the
// run; callers get no sign of the failure.
void persist(const std::string& target, const Json& doc, const char* prefix) {
  try {
    files::atomic_write(files::u8path(target), json::dump_pretty(doc), prefix);
  } catch (const std::exception& e) {
    std::string name = files::u8string(files::u8path(target).filename());
    LOG.warning("ensure: 状态持久化失败(" + name + "): " + e.what());
  }
}

// --- one stored value: reading (wrong type: the default) and writing ----------

void read(const Json& v, bool& out) { out = v.is_boolean() && v.get<bool>(); }

// Any number counts, truncated and saturated: a hand-edited 1e300 is a long
// streak, not an out-of-range conversion.
void read(const Json& v, long long& out) { out = json::to_integer(v).value_or(0); }

void read(const Json& v, std::optional<std::string>& out) {
  out = v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

void read(const Json& v, std::optional<NetState>& out) {
  out = v.is_string() ? net_state_from_text(v.get_ref<const std::string&>()) : std::nullopt;
}

void read(const Json& v, std::optional<LastResult>& out) {
  out.reset();
  if (!v.is_object()) return;
  LastResult r;
  if (auto it = v.find("date"); it != v.end() && it->is_string()) r.date = it->get<std::string>();
  if (auto it = v.find("time"); it != v.end()) read(*it, r.time);
  if (auto it = v.find("tries"); it != v.end()) read(*it, r.tries);
  if (auto it = v.find("outcome"); it != v.end() && it->is_string())
    r.outcome = result_outcome_from_text(it->get_ref<const std::string&>());
  out = std::move(r);
}

SentMark read_mark(const Json& v) {
  SentMark m;
  if (!v.is_object()) return m;
  if (auto it = v.find("date"); it != v.end() && it->is_string()) m.date = it->get<std::string>();
  if (auto it = v.find("ts"); it != v.end() && it->is_number()) m.ts = it->get<double>();
  return m;
}

long long read_streak(const Json& v) {
  long long n = 0;
  read(v, n);
  return n;
}

void read(const Json& v, Keyed<SentMark>& out) {
  out.clear();
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end(); ++it) out.append(it.key(), read_mark(it.value()));
}

void read(const Json& v, std::optional<Keyed<long long>>& out) {
  Keyed<long long> m;
  if (v.is_object())
    for (auto it = v.begin(); it != v.end(); ++it) m.append(it.key(), read_streak(it.value()));
  out = std::move(m);
}

Json plain(bool v) { return v; }
Json plain(long long v) { return v; }
Json plain(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json plain(const std::optional<NetState>& v) { return v ? Json(to_text(*v)) : Json(nullptr); }
Json plain(const std::optional<LastResult>& v) {
  if (!v) return nullptr;
  Json r = Json::object();
  r["date"] = v->date;
  r["time"] = plain(v->time);
  r["tries"] = v->tries;
  r["outcome"] = v->outcome ? Json(to_text(*v->outcome)) : Json(nullptr);
  return r;
}
Json plain_mark(const SentMark& m) { return Json{{"date", m.date}, {"ts", m.ts}}; }
Json plain_streak(long long n) { return n; }

const Json* member(const Json* obj, const std::string& key) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

// The file's own value while it reads as `v`, else v's stored form.
template <class T>
Json kept_or_plain(const T& v, const Json* found) {
  if (found) {
    T back{};
    read(*found, back);
    if (back == v) return *found;
  }
  return plain(v);
}

// The same for a map: the whole value as found while it reads as `map`,
// else entry by entry, so a changed entry keeps its neighbours as found.
template <class V, class ReadEntry, class PlainEntry>
Json keyed_json(const Keyed<V>& map, const Json* found, ReadEntry read_entry, PlainEntry plain_entry) {
  const bool found_object = found && found->is_object();
  if (found) {
    Keyed<V> back;
    if (found_object)
      for (auto it = found->begin(); it != found->end(); ++it) back.append(it.key(), read_entry(it.value()));
    if (back == map) return *found;
  }
  Json out = Json::object();
  // Entries usually stand in the file's order: look there first.
  auto next = found_object ? found->begin() : Json::const_iterator();
  for (const auto& [key, value] : map) {
    const Json* f = nullptr;
    if (found_object && next != found->end() && next.key() == key)
      f = &*next++;
    else
      f = member(found, key);
    out[key] = (f && read_entry(*f) == value) ? *f : plain_entry(value);
  }
  return out;
}

Json kept_or_plain(const Keyed<SentMark>& v, const Json* found) { return keyed_json(v, found, read_mark, plain_mark); }

// The file's 14 keys in file order.
template <class S, class F>
void each_field(S& s, F&& f) {
  f("last_net_state", s.last_net_state);
  f("maintenance_streak", s.maintenance_streak);
  f("unreachable_streak", s.unreachable_streak);
  f("last_unreachable_date", s.last_unreachable_date);
  f("vacation_auto", s.vacation_auto);
  f("silent", s.silent);
  f("last_settle_date", s.last_settle_date);
  f("last_result", s.last_result);
  f("cred_verified", s.cred_verified);
  f("task_lost_notify_date", s.task_lost_notify_date);
  f("notify_sent", s.notify_sent);
  f("task_fail_streak", s.task_fail_streak);
  f("creds_missing_date", s.creds_missing_date);
  f("creds_missing_streak", s.creds_missing_streak);
}

bool listed(const std::string& key) {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    RunState s;
    each_field(s, [&](const char* name, auto&) { k.emplace_back(name); });
    return k;
  }();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

void write_key(Json& j, const char* key, const std::optional<Keyed<long long>>& v, const Json* found) {
  if (!v) return;
  j[key] = keyed_json(*v, found, read_streak, plain_streak);
}

template <class T>
void write_key(Json& j, const char* key, const T& v, const Json* found) {
  j[key] = kept_or_plain(v, found);
}

}  // namespace

const char* to_text(NetState s) {
  switch (s) {
    case NetState::up:
      return "up";
    case NetState::down:
      return "down";
    case NetState::failed:
      return "failed";
  }
  return "failed";
}

std::optional<NetState> net_state_from_text(std::string_view word) {
  for (NetState s : {NetState::up, NetState::down, NetState::failed})
    if (word == to_text(s)) return s;
  return std::nullopt;
}

const char* to_text(ResultOutcome o) {
  switch (o) {
    case ResultOutcome::ok:
      return "ok";
    case ResultOutcome::fail:
      return "fail";
    case ResultOutcome::silent:
      return "silent";
    case ResultOutcome::throttled:
      return "throttled";
  }
  return "fail";
}

std::optional<ResultOutcome> result_outcome_from_text(std::string_view word) {
  for (ResultOutcome o : {ResultOutcome::ok, ResultOutcome::fail, ResultOutcome::silent, ResultOutcome::throttled})
    if (word == to_text(o)) return o;
  return std::nullopt;
}

void to_json(Json& j, const RunState& s) {
  j = Json::object();
  each_field(s, [&](const char* key, const auto& field) { write_key(j, key, field, member(&s.as_found, key)); });
  for (auto it = s.as_found.begin(); it != s.as_found.end(); ++it)
    if (!listed(it.key())) j[it.key()] = it.value();
}

void from_json(const Json& j, RunState& s) {
  if (!j.is_object()) return;
  each_field(s, [&](const char* key, auto& field) {
    if (auto it = j.find(key); it != j.end()) read(*it, field);
  });
  for (auto it = j.begin(); it != j.end(); ++it) s.as_found[it.key()] = it.value();
}

Json ledger_json(const RunState& s) { return kept_or_plain(s.notify_sent, member(&s.as_found, "notify_sent")); }

void set_ledger(RunState& s, const Json& ledger) { read(ledger, s.notify_sent); }

RunState load_state() {
  RunState s;
  std::filesystem::path p = files::u8path(paths::state_path());
  std::error_code ec;
  if (!std::filesystem::exists(p, ec)) return s;
  auto text = files::read(p);
  std::optional<Json> doc;
  std::string why;
  if (!text) {
    why = "cannot read " + files::u8string(p.filename());
  } else if (!(doc = json::parse(*text))) {
    why = "invalid JSON";
  } else if (!doc->is_object()) {
    why = "not a JSON object";
  }
  if (!why.empty()) {
    LOG.warning("ensure: 读状态失败(" + why + "),从头记");
    return s;
  }
  from_json(*doc, s);
  return s;
}

void save_state(const RunState& state) { persist(paths::state_path(), state, "state"); }

std::string heartbeat_path() { return paths::in_data_dir("heartbeat.json"); }

void write_heartbeat(const platform::Clock& clock) {
  Json hb = Json::object();
  hb["ts"] = clock.now();
  persist(heartbeat_path(), hb, "heartbeat");
}

std::optional<double> heartbeat_age_s(const platform::Clock& clock) {
  try {
    auto text = files::read(files::u8path(heartbeat_path()));
    if (!text) return std::nullopt;
    auto doc = json::parse(*text);
    if (!doc || !doc->is_object() || !doc->contains("ts")) return std::nullopt;
    const Json& ts = (*doc)["ts"];
    if (!ts.is_number() || ts.is_boolean()) return std::nullopt;
    double t = ts.get<double>();
    if (t <= 0) return std::nullopt;
    double age = clock.now() - t;
    return age < 0 ? 0.0 : age;
  } catch (...) {
    return std::nullopt;
  }
}

bool runs_lost(const platform::Clock& clock) {
  if (auto age = heartbeat_age_s(clock)) return *age > HEARTBEAT_STALE_S;
  namespace fs = std::filesystem;
  std::optional<double> newest;
  for (const std::string& p : {paths::config_path(), paths::state_path()}) {
    std::error_code ec;
    auto mtime = fs::last_write_time(files::u8path(p), ec);
    if (ec) continue;
    auto sys = std::chrono::file_clock::to_sys(mtime);
    double t = std::chrono::duration<double>(sys.time_since_epoch()).count();
    if (!newest || t > *newest) newest = t;
  }
  if (!newest) return false;
  return clock.now() - *newest > HEARTBEAT_STALE_S;
}

bool before_anchor(double when) {
  timeutil::LocalTime lt = timeutil::local(when);
  // 06:49 is before the anchor, 06:50 is not; the minute counts only within the anchor hour.
  return lt.hour < ANCHOR_HOUR || (lt.hour == ANCHOR_HOUR && lt.minute < ANCHOR_MINUTE);
}

}  // namespace ronavi::ensure
