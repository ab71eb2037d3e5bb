#include "core/scheduler.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/config.h"
#include "core/logsetup.h"
#include "base/files.h"
#include "base/fs.h"
#include "base/utf8.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/ports.h"
#include "platform/taskstore.h"

namespace ronavi::scheduler {
namespace {

namespace fs = std::filesystem;

const Logger& log() {
  static const Logger l{"ronavi.core.scheduler"};
  return l;
}

// The caller must make sure that at + 1 is inside s. The casts are needed because isdigit is
// undefined for negative char values, which UTF-8 bytes can be.
bool two_digits(std::string_view s, size_t at) {
  return std::isdigit(static_cast<unsigned char>(s[at])) && std::isdigit(static_cast<unsigned char>(s[at + 1]));
}

// "^([01]\d|2[0-3]):[0-5]\d$"
std::optional<int> parse_hhmm(std::string_view t) {
  // The length test comes first because the later tests index up to t[4]. The result is minutes
  // since midnight: "07:05" gives 425.
  if (t.size() != 5 || t[2] != ':' || !two_digits(t, 0) || !two_digits(t, 3)) return std::nullopt;
  int h = (t[0] - '0') * 10 + (t[1] - '0');
  int m = (t[3] - '0') * 10 + (t[4] - '0');
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

timeutil::LocalTime now_or(const platform::Ports& ports, const std::optional<timeutil::LocalTime>& now) {
  if (now) return *now;
  return timeutil::local(ports.clock.now());
}

platform::TaskSpec spec(const platform::Ports& ports, const std::string& name, long long rev,
                        const std::string& trigger) {
  platform::TaskSpec t;
  t.name = name;
  t.description = rev_marker(rev);
  t.action = task_action(ports, trigger);
  t.time_limit_s = TIME_LIMIT_S;
  return t;
}

// Both made absolute with links resolved, then compared as this system
// compares paths.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  fs::path ca = fs::canonical(a, ea), cb = fs::canonical(b, eb);
  if (ea || eb) return false;
  return files::same_path_text(files::u8string(ca.lexically_normal()), files::u8string(cb.lexically_normal()));
}

}  // namespace

long long tasks_rev_of(const Json& cfg) { return static_cast<long long>(config::typed(cfg).tasks_rev); }

std::string rev_marker(long long rev) { return REV_MARKER_PREFIX + std::to_string(rev); }

std::pair<std::string, int> l1_window(const std::string& trigger_time, int heartbeat_minutes) {
  auto minutes = parse_hhmm(trigger_time);
  if (!minutes) throw InvalidValue("invalid trigger_time: '" + trigger_time + "'");
  // The lead can reach back past midnight, and % keeps the sign in C++, hence the added 1440: with
  // a lead of 10 minutes, 00:05 gives -5, then 1435, which is 23:55.
  int start = ((*minutes - L1_LEAD_MINUTES) % 1440 + 1440) % 1440;
  // The duration covers the gaps between beats, one fewer than the beats: 4 beats 5 minutes apart
  // would span 15 minutes.
  return {fmt::format("{:02d}:{:02d}", start / 60, start % 60), (L1_BEATS - 1) * heartbeat_minutes};
}

platform::TaskAction task_action(const platform::Ports& ports, const std::string& trigger) {
  std::string t = "calendar";
  for (const char* v : VALID_TRIGGERS)
    if (trigger == v) t = v;
  std::string exe = ports.executable;
  if (exe.empty()) throw std::runtime_error("scheduler: 无法确定程序路径");
  platform::TaskAction a;
  a.program = exe;
  a.arguments = {"--ensure", "--trigger", t};
  a.working_dir = files::u8string(files::u8path(exe).parent_path());
  return a;
}

platform::TaskSpec build_main_task(const platform::Ports& ports, const Json& cfg, long long rev,
                                   std::optional<timeutil::LocalTime> now) {
  const Json& tt = cfg.contains("trigger_time") ? cfg.at("trigger_time") : Json();
  std::string trigger_time = tt.is_string() ? tt.get<std::string>() : (tt.is_null() ? "" : tt.dump());
  int heartbeat = cfg.at("heartbeat_minutes").get<int>();
  auto [start, duration] = l1_window(trigger_time, heartbeat);
  platform::DailyTrigger d;
  d.first_day = now_or(ports, now);
  d.start_minute = *parse_hhmm(start);
  d.repeat_every_min = heartbeat;
  d.repeat_for_min = duration;
  platform::TaskSpec t = spec(ports, TASK_MAIN, rev, "calendar");
  t.triggers = {d};
  return t;
}

platform::TaskSpec build_boot_task(const platform::Ports& ports, const Json&, long long rev,
                                   std::optional<timeutil::LocalTime>) {
  platform::TaskSpec t = spec(ports, TASK_BOOT, rev, "boot");
  t.triggers = {platform::BootTrigger{BOOT_DELAY_S}};
  return t;
}

platform::TaskSpec build_wake_task(const platform::Ports& ports, const Json&, long long rev,
                                   std::optional<timeutil::LocalTime>) {
  platform::TaskSpec t = spec(ports, TASK_WAKE, rev, "wake");
  t.triggers = {platform::WakeTrigger{WAKE_DELAY_S}};
  return t;
}

platform::TaskSpec build_patrol_task(const platform::Ports& ports, const Json& cfg, long long rev,
                                     std::optional<timeutil::LocalTime> now) {
  platform::IntervalTrigger i;
  i.start = now_or(ports, now);
  i.every_min = cfg.at("patrol_minutes").get<int>();
  i.for_days = PATROL_DURATION_DAYS;
  platform::TaskSpec t = spec(ports, TASK_PATROL, rev, "patrol");
  t.triggers = {i};
  return t;
}

platform::TaskSpec build_network_task(const platform::Ports& ports, const Json&, long long rev,
                                      std::optional<timeutil::LocalTime>) {
  platform::TaskSpec t = spec(ports, TASK_NETWORK, rev, "network");
  t.triggers = {platform::NetworkChangeTrigger{}};
  return t;
}

platform::TaskSpec build_task(const platform::Ports& ports, const std::string& task_name, const Json& cfg,
                              long long rev, std::optional<timeutil::LocalTime> now) {
  if (task_name == TASK_MAIN) return build_main_task(ports, cfg, rev, now);
  if (task_name == TASK_BOOT) return build_boot_task(ports, cfg, rev, now);
  if (task_name == TASK_WAKE) return build_wake_task(ports, cfg, rev, now);
  if (task_name == TASK_PATROL) return build_patrol_task(ports, cfg, rev, now);
  if (task_name == TASK_NETWORK) return build_network_task(ports, cfg, rev, now);
  throw std::invalid_argument("scheduler: 未知任务 " + task_name);
}

platform::TaskSpec without_triggers(platform::TaskSpec spec) {
  spec.triggers.clear();
  return spec;
}

bool has_event_triggers(const platform::TaskSpec& spec) {
  for (const auto& t : spec.triggers) {
    auto k = platform::kind_of(t);
    if (k == platform::TriggerKind::boot || k == platform::TriggerKind::wake ||
        k == platform::TriggerKind::network_change)
      return true;
  }
  return false;
}

std::optional<long long> parse_rev(const std::optional<std::string>& description) {
  if (!description) return std::nullopt;
  const std::string& s = *description;
  const std::string_view prefix = REV_MARKER_PREFIX;
  for (size_t at = s.find(prefix); at != std::string::npos; at = s.find(prefix, at + 1)) {
    size_t b = at + prefix.size(), e = b;
    while (e < s.size() && std::isdigit(static_cast<unsigned char>(s[e]))) ++e;
    if (e == b) continue;
    try {
      return std::stoll(s.substr(b, e - b));
    } catch (const std::out_of_range&) {
      return std::nullopt;  // no configuration carries such a revision
    }
  }
  return std::nullopt;
}

bool action_target_exists(const std::optional<platform::RegisteredTask>& task) {
  if (!task || task->program.empty()) return true;
  std::error_code ec;
  return fs::exists(files::u8path(task->program), ec);
}

bool create_task(const platform::Ports& ports, const platform::TaskSpec& task) {
  try {
    return ports.tasks.create_task(task);
  } catch (const std::exception& e) {
    log().error("scheduler: 注册 " + task.name + " 异常: " + e.what());
    return false;
  }
}

bool remove_task(const platform::Ports& ports, const std::string& task_name) {
  try {
    return ports.tasks.remove_task(task_name);
  } catch (const std::exception& e) {
    log().error("scheduler: 删除 " + task_name + " 异常: " + e.what());
    return false;
  }
}

std::optional<platform::RegisteredTask> query_task(const platform::Ports& ports, const std::string& task_name) {
  try {
    return ports.tasks.query_task(task_name);
  } catch (const std::exception& e) {
    log().warning("scheduler: 查询 " + task_name + " 异常: " + e.what());
    return std::nullopt;
  }
}

std::optional<Json> task_runtime_info(const platform::Ports& ports, const std::string& task_name) {
  try {
    auto info = ports.tasks.task_runtime_info(task_name);
    if (!info) return std::nullopt;
    Json j = Json::object();
    j["last_run"] = info->last_run ? Json(*info->last_run) : Json();
    j["last_result"] = info->last_result ? Json(*info->last_result) : Json();
    return j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool task_in_place(const platform::Ports& ports, const std::string& task_name) {
  auto task = query_task(ports, task_name);
  return task && action_target_exists(task);
}

bool is_task_current(const platform::Ports& ports, const std::string& task_name, const Json& cfg,
                     const std::vector<platform::TriggerKind>& require) {
  try {
    auto task = query_task(ports, task_name);
    if (!task) return false;
    for (auto k : require)
      if (std::find(task->triggers.begin(), task->triggers.end(), k) == task->triggers.end()) return false;
    auto rev = parse_rev(task->description);
    if (!rev || *rev != tasks_rev_of(cfg)) return false;
    if (!action_target_exists(task)) return false;
    // A task left behind by an installation elsewhere must be rebuilt even
    // while its old program still exists.
    if (!task->program.empty()) {
      std::string exe = ports.executable;
      if (exe.empty()) return false;
      if (!same_file(files::u8path(task->program), files::u8path(exe))) return false;
    }
    return true;
  } catch (const std::exception& e) {
    log().warning("scheduler: 判断任务 " + task_name + " 失败: " + e.what());
    return false;
  }
}

}  // namespace ronavi::scheduler
