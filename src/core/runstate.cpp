/*
 * Loads and saves the run state, keeps the heartbeat file, and judges from it whether runs have
 * stopped. Both files are written through persist, which logs a failure instead of passing it on.
 * runs_lost relies on the heartbeat and turns to file times only when no usable heartbeat exists.
 */
#include "core/runstate.h"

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

const platform::Clock& clock_or_system(const platform::Clock* c) { return c ? *c : platform::system_clock(); }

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

}  // namespace

Json default_state() {
  Json s = Json::object();
  s["last_net_state"] = nullptr;
  s["maintenance_streak"] = 0;
  s["unreachable_streak"] = 0;
  s["last_unreachable_date"] = nullptr;
  s["vacation_auto"] = false;
  s["silent"] = false;
  s["last_settle_date"] = nullptr;
  s["last_result"] = nullptr;
  s["cred_verified"] = false;
  s["task_lost_notify_date"] = nullptr;
  s["notify_sent"] = Json::object();
  s["task_fail_streak"] = Json::object();
  s["creds_missing_date"] = nullptr;
  s["creds_missing_streak"] = 0;
  return s;
}

Json load_state() {
  Json s = default_state();
  std::filesystem::path p = files::u8path(paths::state_path());
  std::error_code ec;
  // A missing file is the normal first start, so the defaults are returned without a warning.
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
  // The overlay is shallow and checks no types: a stored notify_sent replaces the default object
  // whole, and a null in the file replaces a default too.
  for (auto it = doc->begin(); it != doc->end(); ++it) s[it.key()] = it.value();
  return s;
}

void save_state(const Json& state) { persist(paths::state_path(), state, "state"); }

std::string heartbeat_path() { return paths::in_data_dir("heartbeat.json"); }

void write_heartbeat(const platform::Clock* clock) {
  Json hb = Json::object();
  hb["ts"] = clock_or_system(clock).now();
  persist(heartbeat_path(), hb, "heartbeat");
}

std::optional<double> heartbeat_age_s(const platform::Clock* clock) {
  try {
    auto text = files::read(files::u8path(heartbeat_path()));
    if (!text) return std::nullopt;
    auto doc = json::parse(*text);
    if (!doc || !doc->is_object() || !doc->contains("ts")) return std::nullopt;
    const Json& ts = (*doc)["ts"];
    if (!ts.is_number() || ts.is_boolean()) return std::nullopt;
    double t = ts.get<double>();
    // Zero or a negative time counts as no heartbeat, which sends runs_lost to the file times.
    if (t <= 0) return std::nullopt;
    double age = clock_or_system(clock).now() - t;
    // A clock set back after the write would give a negative age; it is reported as 0, that is, as
    // fresh.
    return age < 0 ? 0.0 : age;
  } catch (...) {
    return std::nullopt;
  }
}

bool runs_lost(const platform::Clock* clock) {
  // The limit of 93600 s is 26 hours, so a daily run that comes up to two hours late is not yet
  // lost.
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
  // Neither file could be dated, so there is nothing to measure from and no loss is reported.
  if (!newest) return false;
  return clock_or_system(clock).now() - *newest > HEARTBEAT_STALE_S;
}

bool before_anchor(double when) {
  timeutil::LocalTime lt = timeutil::local(when);
  // 06:49 is before the anchor, 06:50 is not; the minute counts only within the anchor hour.
  return lt.hour < ANCHOR_HOUR || (lt.hour == ANCHOR_HOUR && lt.minute < ANCHOR_MINUTE);
}

bool before_anchor(const platform::Clock* clock) { return before_anchor(clock_or_system(clock).now()); }

}  // namespace ronavi::ensure
