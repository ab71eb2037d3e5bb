#include "core/config.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fmt/format.h>
#include <system_error>

#include "core/logsetup.h"
#include "core/operators.h"
#include "core/paths.h"
#include "base/files.h"
#include "base/pyrepr.h"
#include "base/utf8.h"

namespace ronavi::config {
namespace {

const Logger log{"ronavi.core.config"};

constexpr const char* kBackupName = "config_v2.backup.json";

// Keys that must hold a real JSON boolean. A new switch belongs here as well as in defaults();
// without it validate() has no branch for the key and keeps its default.
const char* const kBoolKeys[] = {"boot_login",       "wifi_fallback_enabled", "patrol_enabled", "wake_login",
                                 "vacation_silence", "notifications",         "show_gui",       "master"};

const char* const kSchedulingKeys[] = {
    "trigger_time", "boot_login", "heartbeat_minutes", "wake_login", "patrol_enabled", "patrol_minutes", "master"};

const char* const kBridgeKeys[] = {"trigger_time",       "boot_login",     "heartbeat_minutes", "wifi_fallback_enabled",
                                   "wifi_fallback_ssid", "patrol_enabled", "patrol_minutes",    "wake_login",
                                   "vacation_silence",   "notifications",  "show_gui",          "master",
                                   "login_retries",      "retry_seconds",  "operator"};

// A numeric setting limited to a few values.
struct Enum {
  const char* key;
  std::vector<int> allowed;  // ascending
};

// Built on the first call and kept for the life of the program, so the pointers from find_enum()
// stay valid.
const std::vector<Enum>& enums() {
  static const std::vector<Enum> e = {
      {"heartbeat_minutes", {5, 10, 15}},
      {"patrol_minutes", {15, 30, 60}},
      {"login_retries", {1, 3, 5}},
      {"retry_seconds", {5, 10, 30}},
  };
  return e;
}

const Enum* find_enum(const std::string& key) {
  for (const auto& e : enums())
    if (key == e.key) return &e;
  return nullptr;
}

bool is_bool_key(const std::string& key) {
  for (const char* k : kBoolKeys)
    if (key == k) return true;
  return false;
}

bool is_bridge_key(const std::string& key) {
  for (const char* k : kBridgeKeys)
    if (key == k) return true;
  return false;
}

// A JSON integer (never a boolean, never 5.0).
bool is_int(const Json& v) { return v.is_number_integer(); }

bool in_enum(const Json& v, const Enum& e) {
  if (!is_int(v)) return false;
  // A huge unsigned number would wrap when read as signed below. The bound only has to lie above
  // the largest allowed value, which is 60.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > 1000) return false;
  std::int64_t n = v.get<std::int64_t>();
  for (int a : e.allowed)
    if (n == a) return true;
  return false;
}

std::string allowed_list(const Enum& e) {  // [5, 10, 15]
  return fmt::format("[{}]", fmt::join(e.allowed, ", "));
}

std::string allowed_slash(const Enum& e) {  // 5/10/15
  return fmt::format("{}", fmt::join(e.allowed, "/"));
}

// Needs exactly five bytes with both digits present: 07:00 passes, 7:00 and 24:00 do not.
bool is_hhmm(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.size() != 5 || s[2] != ':') return false;
  for (int i : {0, 1, 3, 4})
    if (s[static_cast<size_t>(i)] < '0' || s[static_cast<size_t>(i)] > '9') return false;
  int h = (s[0] - '0') * 10 + (s[1] - '0');
  int m = (s[3] - '0') * 10 + (s[4] - '0');
  return h <= 23 && m <= 59;
}

// Null means that no network is chosen; a string of nothing but white space is refused.
bool is_ssid(const Json& v) {
  return v.is_null() || (v.is_string() && !utf8::trim(v.get_ref<const std::string&>()).empty());
}

bool is_operator(const Json& v) { return v.is_string() && drcom::is_known_operator(v.get_ref<const std::string&>()); }

// Exception texts may hold bytes that are not UTF-8; these become U+FFFD before the text reaches
// the log.
std::string error_text(const std::exception& e) { return utf8::sanitize(e.what()); }

// The stored configuration as a raw object; empty (with one warning) when it
// cannot be used.
Json read_stored() {
  files::fs::path p = files::u8path(paths::config_path());
  std::error_code ec;
  // A missing file is normal and gives an empty object without a warning. A failed check also
  // counts as missing, since the overload with ec does not throw.
  if (!files::fs::exists(p, ec)) return Json::object();
  std::string error;
  std::optional<std::string> bytes;
  // Cleared so that a leftover value from an earlier call is not reported as the cause of this
  // read failing.
  errno = 0;
  try {
    bytes = files::read(p);
    if (!bytes) error = errno ? std::strerror(errno) : "无法读取文件";
  } catch (const std::exception& e) {  // a folder in its place, a read error
    error = error_text(e);
  }
  if (bytes) {
    try {
      Json j = json::parse_or_throw(*bytes);
      // Valid JSON of another kind, such as a list, is treated like a broken file.
      if (j.is_object()) return j;
      error = "内容不是 JSON 对象";
    } catch (const std::exception& e) {
      error = error_text(e);
    }
  }
  log.warning(fmt::format("config 读取失败({}),使用默认值", error));
  return Json::object();
}

void mirror_backup(const Json& cfg) {
  files::fs::path p = files::u8path(backup_path());
  std::optional<std::string> bytes;
  try {
    bytes = files::read(p);
  } catch (const std::exception&) {
    // unreadable: counts as no backup
  }
  if (bytes) {
    // Skips the write when the backup already holds the same settings. A backup that is unreadable
    // or does not parse falls through and is replaced.
    if (auto old = json::parse(*bytes); old && old->is_object() && json::equal_unordered(*old, cfg)) return;
  }
  try {
    files::atomic_write(p, json::dump_pretty(cfg), "config");
  } catch (const std::exception& e) {
    log.warning(fmt::format("config: 备份写盘失败({}): {}", kBackupName, error_text(e)));
  }
}

// Expects a validated object: at() throws without the key, and a negative number would turn into a
// huge one.
std::uint64_t rev_of(const Json& cfg) {
  const Json& v = cfg.at("tasks_rev");
  return v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
}

}  // namespace

void to_json(Json& j, const Config& c) {
  j = Json{
      {"trigger_time", c.trigger_time},
      {"boot_login", c.boot_login},
      {"heartbeat_minutes", c.heartbeat_minutes},
      {"wifi_fallback_enabled", c.wifi_fallback_enabled},
      {"wifi_fallback_ssid", c.wifi_fallback_ssid ? Json(*c.wifi_fallback_ssid) : Json(nullptr)},
      {"patrol_enabled", c.patrol_enabled},
      {"patrol_minutes", c.patrol_minutes},
      {"wake_login", c.wake_login},
      {"vacation_silence", c.vacation_silence},
      {"notifications", c.notifications},
      {"show_gui", c.show_gui},
      {"master", c.master},
      {"login_retries", c.login_retries},
      {"retry_seconds", c.retry_seconds},
      {"operator", c.operator_name},
      {"uid", c.uid},
      {"url", c.url},
      {"server_name", c.server_name},
      {"tasks_rev", c.tasks_rev},
  };
}

void from_json(const Json& j, Config& c) {
  c = Config{};
  if (!j.is_object()) return;
  auto member = [&](const char* key) -> const Json* {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  };
  auto read_bool = [&](const char* key, bool& out) {
    if (const Json* v = member(key); v && v->is_boolean()) out = v->get<bool>();
  };
  auto read_int = [&](const char* key, int& out) {
    const Json* v = member(key);
    if (!v || !v->is_number_integer()) return;
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT32_MAX)) return;
    std::int64_t n = v->get<std::int64_t>();
    if (n >= INT32_MIN && n <= INT32_MAX) out = static_cast<int>(n);
  };
  auto read_text = [&](const char* key, std::string& out, bool empty_ok) {
    const Json* v = member(key);
    if (v && v->is_string() && (empty_ok || !v->get_ref<const std::string&>().empty())) out = v->get<std::string>();
  };
  read_text("trigger_time", c.trigger_time, false);
  read_bool("boot_login", c.boot_login);
  read_int("heartbeat_minutes", c.heartbeat_minutes);
  read_bool("wifi_fallback_enabled", c.wifi_fallback_enabled);
  if (const Json* v = member("wifi_fallback_ssid"); v && v->is_string()) c.wifi_fallback_ssid = v->get<std::string>();
  read_bool("patrol_enabled", c.patrol_enabled);
  read_int("patrol_minutes", c.patrol_minutes);
  read_bool("wake_login", c.wake_login);
  read_bool("vacation_silence", c.vacation_silence);
  read_bool("notifications", c.notifications);
  read_bool("show_gui", c.show_gui);
  read_bool("master", c.master);
  read_int("login_retries", c.login_retries);
  read_int("retry_seconds", c.retry_seconds);
  read_text("operator", c.operator_name, false);
  read_text("uid", c.uid, true);
  read_text("url", c.url, false);
  read_text("server_name", c.server_name, false);
  if (const Json* v = member("tasks_rev")) {
    if (v->is_number_unsigned())
      c.tasks_rev = v->get<std::uint64_t>();
    else if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
      c.tasks_rev = static_cast<std::uint64_t>(v->get<std::int64_t>());
  }
}

Config typed(const Json& cfg) { return cfg.get<Config>(); }

Json defaults() { return Json(Config{}); }

Json validate(const Json& cfg) {
  const Json defs = defaults();
  Json out = Json::object();
  for (auto it = defs.begin(); it != defs.end(); ++it) {
    const std::string& key = it.key();
    const Json& def = it.value();
    const Json v = (cfg.is_object() && cfg.contains(key)) ? cfg.at(key) : def;
    Json kept = def;
    if (is_bool_key(key)) {
      if (v.is_boolean()) {
        kept = v;
      } else if (!pyrepr::equal(v, def)) {
        log.warning(
            fmt::format("config '{}': expected bool, got {} — 默认 {}", key, pyrepr::value(v), pyrepr::plain(def)));
      }
    } else if (key == "trigger_time") {
      if (is_hhmm(v)) kept = v;
    } else if (const Enum* e = find_enum(key)) {
      if (in_enum(v, *e)) kept = v;
      if (!pyrepr::equal(kept, v))
        log.warning(fmt::format("config '{}': {} 不在枚举 {} — 默认 {}", key, pyrepr::value(v), allowed_list(*e),
                                pyrepr::plain(def)));
    } else if (key == "operator") {
      if (is_operator(v)) {
        kept = v;
      } else if (!pyrepr::equal(v, def)) {
        log.warning(fmt::format("config 'operator': {} 不在枚举 {} — 默认 {}", pyrepr::value(v),
                                drcom::operators_joined(), pyrepr::plain(def)));
      }
    } else if (key == "wifi_fallback_ssid") {
      kept = is_ssid(v) ? v : Json(nullptr);
    } else if (key == "uid") {
      kept = v.is_string() ? v : Json("");
    } else if (key == "url") {
      if (v.is_string() && v.get_ref<const std::string&>().starts_with("http")) kept = v;
    } else if (key == "server_name") {
      if (v.is_string() && !v.get_ref<const std::string&>().empty()) kept = v;
    } else if (key == "tasks_rev") {
      bool ok = v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
      kept = ok ? v : Json(0);
    }
    out[key] = kept;
  }
  return out;
}

Json load() {
  // Starting from the defaults fills in keys that an older or partial file lacks; stored keys
  // unknown to the defaults are skipped.
  Json merged = defaults();
  Json stored = read_stored();
  for (auto it = stored.begin(); it != stored.end(); ++it)
    if (merged.contains(it.key())) merged[it.key()] = it.value();
  return validate(merged);
}

Json save(const Json& cfg) {
  // Must be read before the write below, or the old and new settings would always match and
  // tasks_rev would never rise.
  Json old = load();
  Json fresh = validate(cfg);
  bool changed = false;
  for (const char* k : kSchedulingKeys)
    if (fresh.at(k) != old.at(k)) changed = true;
  // Takes the larger counter first, so a caller with an outdated copy cannot move it back: stored
  // 4 and passed 2 give 5.
  if (changed) fresh["tasks_rev"] = std::max(rev_of(fresh), rev_of(old)) + 1;

  // A failure here leaves save() as an exception, before the backup is touched. A failing backup
  // is only logged, because the settings themselves are already stored.
  files::atomic_write(files::u8path(paths::config_path()), json::dump_pretty(fresh), "config");
  try {
    mirror_backup(fresh);
  } catch (const std::exception& e) {
    log.warning(fmt::format("config: 备份镜像失败,不阻塞 save: {}", error_text(e)));
  }
  // Callers should go on with this object, since it may differ from cfg in corrected values and in
  // tasks_rev.
  return fresh;
}

// Works on a copy and throws at the first bad value, so a patch applies as a whole or not at all.
// Nothing is saved here.
Json apply_patch(const Json& cfg, const Json& patch) {
  Json out = cfg;
  // A null patch means no change and is not an error.
  if (patch.is_null()) return out;
  if (!patch.is_object()) throw ConfigError("设置内容格式不对");
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    // Keys outside the bridge set are ignored silently, whatever their value.
    if (!is_bridge_key(key)) continue;
    if (is_bool_key(key)) {
      if (!v.is_boolean()) throw ConfigError(key + " 应为开关值");
    } else if (key == "trigger_time") {
      if (!is_hhmm(v)) throw ConfigError("时间格式应为 HH:MM(00:00–23:59)");
    } else if (const Enum* e = find_enum(key)) {
      if (!in_enum(v, *e)) throw ConfigError(key + " 只能取 " + allowed_slash(*e));
    } else if (key == "operator") {
      if (!is_operator(v)) throw ConfigError("运营商只能选 " + drcom::operators_joined());
    } else if (key == "wifi_fallback_ssid") {
      if (!is_ssid(v)) throw ConfigError("兜底网络需从扫描列表选择");
    }
    // Reached only after the check for this key has passed; each bridge key has a branch above.
    out[key] = v;
  }
  return out;
}

Json to_bridge(const Json& cfg) {
  const Json defs = defaults();
  Json out = Json::object();
  // Missing keys are filled from the defaults, so the result always has the full bridge set.
  // Values present in cfg are passed on unchecked.
  for (const char* k : kBridgeKeys) out[k] = (cfg.is_object() && cfg.contains(k)) ? cfg.at(k) : defs.at(k);
  return out;
}

std::string operator_of(const Json& cfg) { return typed(cfg).operator_name; }

std::string backup_path() { return paths::in_data_dir(kBackupName); }

void delete_backup() {
  try {
    files::remove_quietly(files::u8path(backup_path()));
  } catch (...) {
    // A backup that cannot be deleted is left behind: nothing depends on it.
  }
}

}  // namespace ronavi::config
