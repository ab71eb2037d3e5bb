#include "platform/linux/taskstore_systemd.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "base/files.h"
#include "base/utf8.h"
#include "platform/env.h"
#include "platform/process.h"

namespace ronavi::platform {
namespace {

namespace fs = std::filesystem;

const Logger& log() {
  static const Logger l{"ronavi.core.scheduler"};
  return l;
}

// Bounds the status, show and disable calls; daemon-reload and enable get the longer limit below.
constexpr double SHORT_TIMEOUT_S = 15;
constexpr double LONG_TIMEOUT_S = 30;

constexpr const char* KEY_DESCRIPTION = "X-Ronavi-Description=";
constexpr const char* KEY_TRIGGERS = "X-Ronavi-Triggers=";

const char* kind_word(TriggerKind k) {
  switch (k) {
    case TriggerKind::daily:
      return "daily";
    case TriggerKind::boot:
      return "boot";
    case TriggerKind::wake:
      return "wake";
    case TriggerKind::interval:
      return "interval";
    case TriggerKind::network_change:
      return "network";
  }
  return "";
}

std::optional<TriggerKind> kind_from_word(std::string_view w) {
  for (TriggerKind k :
       {TriggerKind::daily, TriggerKind::boot, TriggerKind::wake, TriggerKind::interval, TriggerKind::network_change})
    if (w == kind_word(k)) return k;
  return std::nullopt;
}

std::string hms(long long sec_of_day) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", sec_of_day / 3600, sec_of_day / 60 % 60, sec_of_day % 60);
  return buf;
}

// Anything that could end a unit-file line or change how systemd reads it.
bool has_control(std::string_view s) {
  // The bytes are taken as unsigned so that UTF-8 bytes from 0x80 up pass; as signed chars they
  // would compare below 0x20.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// For values written outside quotes, where only the % specifiers need doubling: "/srv/50%" becomes
// "/srv/50%%".
std::string escape_specifiers(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// One ExecStart= word: double-quoted, with \ and " escaped and % doubled
// (specifiers are expanded everywhere); an argument also gets $ doubled,
// since variables are expanded in arguments but not in the program path.
std::string exec_word(std::string_view w, bool argument) {
  // Quoting keeps blanks inside one word and lets an empty argument survive as "". The argument
  // 5%$x comes out as "5%%$$x".
  std::string out = "\"";
  for (char c : w) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$' && argument) out += '$';
    out += c;
  }
  return out + "\"";
}

// Collects the result of all enabled triggers of one task. Calendar and monotonic entries end up
// together in a single timer, while at_startup concerns the service's own install section.
struct Sched {
  std::vector<std::string> on_calendar;
  std::vector<std::string> monotonic;  // complete "Key=value" lines
  bool at_startup = false;
};

bool add_daily(const DailyTrigger& d, Sched& s, std::string& why) {
  if (d.start_minute < 0 || d.start_minute >= 1440) return why = "日历触发器的开始时间无效", false;
  long long start = d.start_minute * 60LL;
  long long interval = d.repeat_every_min * 60LL;
  long long duration = std::min<long long>(d.repeat_for_min * 60LL, 86400);
  if (interval < 0 || duration < 0 || (interval == 0 && duration > 0)) return why = "日历触发器的重复间隔无效", false;
  long long beats = interval > 0 ? duration / interval + 1 : 1;
  if (beats > 1440) return why = "日历触发器的启动次数过多", false;
  for (long long k = 0; k < beats; ++k) {
    std::string e = "*-*-* " + hms((start + k * interval) % 86400);
    bool dup = false;
    for (const auto& x : s.on_calendar) dup = dup || x == e;
    if (!dup) s.on_calendar.push_back(e);
  }
  return true;
}

bool add_interval(const IntervalTrigger& t, Sched& s, std::string& why) {
  long long iv = t.every_min * 60LL;
  if (iv < 60) return why = "时间触发器的重复间隔无效", false;
  const auto& b = t.start;
  char buf[64];
  // The grid starts at the start's time of day; its ten-year duration is
  // taken as open-ended.
  if (3600 % iv == 0) {
    long long m = iv / 60;
    if (m == 60)
      std::snprintf(buf, sizeof buf, "*-*-* *:%02d:%02d", b.minute, b.second);
    else
      std::snprintf(buf, sizeof buf, "*-*-* *:%02lld/%lld:%02d", b.minute % m, m, b.second);
    s.on_calendar.push_back(buf);
  } else if (iv % 3600 == 0 && 86400 % iv == 0) {
    long long h = iv / 3600;
    std::snprintf(buf, sizeof buf, "*-*-* %02lld/%lld:%02d:%02d", b.hour % h, h, b.minute, b.second);
    s.on_calendar.push_back(buf);
  } else {
    s.monotonic.push_back("OnActiveSec=" + std::to_string(iv) + "s");
    s.monotonic.push_back("OnUnitActiveSec=" + std::to_string(iv) + "s");
  }
  return true;
}

// The first word of an ExecStart= line as exec_word wrote it.
std::optional<std::string> exec_program(std::string_view line) {
  if (line.empty() || line[0] != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') return out;
    if (c == '\\' && i + 1 < line.size())
      c = line[++i];
    else if (c == '%' && i + 1 < line.size() && line[i + 1] == '%')
      ++i;
    out += c;
  }
  return std::nullopt;
}

std::string unescape_specifiers(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
  }
  return out;
}

std::string user_config_home() {
  if (auto v = env_get("XDG_CONFIG_HOME"); v && !v->empty()) return *v;
  return home_dir() + "/.config";
}

std::string user_data_home() {
  if (auto v = env_get("XDG_DATA_HOME"); v && !v->empty()) return *v;
  return home_dir() + "/.local/share";
}

std::string output_text(const ProcessResult& r) {
  if (!r.started) return "systemctl 无法启动";
  if (r.timed_out) return "systemctl 超时";
  // Prefers stderr, where systemctl explains failures, and falls back to stdout. The text is
  // sanitized and cut short because it goes into log lines.
  std::string t = utf8::trim(utf8::sanitize(r.err));
  if (t.empty()) t = utf8::trim(utf8::sanitize(r.out));
  return utf8::head(t, 160);
}

bool present(const fs::path& p) {
  std::error_code ec;
  // Looks at the entry itself rather than its target, so an enable link whose unit file is already
  // gone still counts as present and gets cleaned up.
  return fs::exists(fs::symlink_status(p, ec));
}

std::optional<long long> unix_value(const std::string& show, const std::string& key) {
  // The equals sign is part of the prefix, so a key cannot match a longer key that merely starts
  // with it.
  std::string prefix = key + "=";
  size_t at = 0;
  while (at < show.size()) {
    size_t nl = show.find('\n', at);
    std::string line = show.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? show.size() : nl + 1;
    if (line.rfind(prefix, 0) != 0) continue;
    std::string v = utf8::trim(line.substr(prefix.size()));
    // With --timestamp=unix systemctl prints times as "@1700000000"; plain numbers such as exit
    // codes come without the sign and pass through the same path.
    if (!v.empty() && v[0] == '@') v.erase(0, 1);
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    // The digits are checked above, so only a value too large for long long can throw here.
    try {
      return std::stoll(v);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> unit_base(const std::string& task_name) {
  if (task_name.empty() || task_name.size() > 200) return std::nullopt;
  std::string b;
  for (char c : task_name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u))
      b += static_cast<char>(std::tolower(u));
    else if (c == '-' || c == '_' || c == '.')
      b += c;
    else
      return std::nullopt;
  }
  if (b[0] == '.' || b[0] == '-') return std::nullopt;
  return b;
}

std::optional<SystemdUnits> translate_task(const TaskSpec& task, std::string& why) {
  auto base = unit_base(task.name);
  if (!base) return why = "任务名不能用作单元名", std::nullopt;

  Sched sched;
  std::vector<TriggerKind> kinds;
  bool watcher = false;
  for (const auto& t : task.triggers) {
    bool ok = true;
    if (auto* d = std::get_if<DailyTrigger>(&t))
      ok = add_daily(*d, sched, why);
    else if (auto* i = std::get_if<IntervalTrigger>(&t))
      ok = add_interval(*i, sched, why);
    else if (std::holds_alternative<BootTrigger>(t))
      sched.at_startup = true;
    else
      watcher = true;  // wake, network
    if (!ok) return std::nullopt;
    TriggerKind k = kind_of(t);
    if (std::find(kinds.begin(), kinds.end(), k) == kinds.end()) kinds.push_back(k);
  }

  const std::string& command = task.action.program;
  const std::string& workdir = task.action.working_dir;
  if (command.empty() || command[0] != '/') return why = "程序路径必须是绝对路径", std::nullopt;
  if (!workdir.empty() && workdir[0] != '/') return why = "工作目录必须是绝对路径", std::nullopt;
  bool control = has_control(command) || has_control(workdir) || has_control(task.description);
  for (const auto& a : task.action.arguments) control = control || has_control(a);
  if (control || workdir.ends_with("\\")) return why = "路径或参数里有不可用的字符", std::nullopt;
  // systemd refuses a program path with quotes or backslashes in it.
  if (command.find_first_of("\"'\\") != std::string::npos)
    return why = "程序路径里有 systemd 不接受的字符(引号或反斜杠)", std::nullopt;

  SystemdUnits u;
  u.base = *base;
  u.wanted_by_default = sched.at_startup;
  u.needs_watcher = watcher;
  u.on_calendar = sched.on_calendar;

  std::string exec_line = "ExecStart=" + exec_word(command, false);
  for (const auto& w : task.action.arguments) exec_line += " " + exec_word(w, true);
  std::string words;
  for (TriggerKind k : kinds) words += (words.empty() ? "" : " ") + std::string(kind_word(k));

  std::string svc;
  svc += "# Generated by Ronavi for the scheduled task \"" + task.name + "\".\n";
  svc += "[Unit]\nDescription=Ronavi scheduled task " + task.name + "\n";
  svc += KEY_DESCRIPTION + escape_specifiers(task.description) + "\n";
  svc += KEY_TRIGGERS + words + "\n";
  // Once the program is removed (package removal), nothing starts it again.
  svc += "ConditionPathExists=" + escape_specifiers(command) + "\n";
  svc += "\n[Service]\nType=exec\n" + exec_line + "\n";
  if (!workdir.empty()) svc += "WorkingDirectory=" + escape_specifiers(workdir) + "\n";
  if (task.time_limit_s > 0) svc += "RuntimeMaxSec=" + std::to_string(task.time_limit_s) + "\n";
  if (u.wanted_by_default) svc += "\n[Install]\nWantedBy=default.target\n";
  u.service = svc;

  if (!sched.on_calendar.empty() || !sched.monotonic.empty()) {
    std::string t;
    t += "# Generated by Ronavi for the scheduled task \"" + task.name + "\".\n";
    t += "[Unit]\nDescription=Ronavi scheduled task " + task.name + " (schedule)\n\n[Timer]\n";
    for (const auto& c : sched.on_calendar) t += "OnCalendar=" + c + "\n";
    for (const auto& m : sched.monotonic) t += m + "\n";
    t += "AccuracySec=1s\n";
    if (!sched.on_calendar.empty()) t += "Persistent=true\n";
    t += "Unit=" + u.base + ".service\n\n[Install]\nWantedBy=timers.target\n";
    u.timer = t;
  }
  return u;
}

std::string watcher_unit(const std::string& program) {
  return "# Generated by Ronavi: reconnects when a network comes up or the machine resumes.\n"
         "[Unit]\nDescription=Ronavi network and resume watcher\nConditionPathExists=" +
         escape_specifiers(program) +
         "\n\n"
         "[Service]\nType=exec\nExecStart=" +
         exec_word(program, false) + " " + exec_word("--watch", true) +
         "\nRestart=on-failure\nRestartSec=5\n\n[Install]\nWantedBy=default.target\n";
}

std::optional<RegisteredTask> read_service(std::string_view service) {
  RegisteredTask r;
  bool ours = false;
  for (size_t at = 0; at < service.size();) {
    size_t nl = service.find('\n', at);
    std::string_view line = service.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? service.size() : nl + 1;
    if (line.starts_with(KEY_DESCRIPTION)) {
      r.description = unescape_specifiers(line.substr(std::string_view(KEY_DESCRIPTION).size()));
      ours = true;
    } else if (line.starts_with(KEY_TRIGGERS)) {
      std::string_view words = line.substr(std::string_view(KEY_TRIGGERS).size());
      for (size_t p = 0; p <= words.size();) {
        size_t sp = words.find(' ', p);
        std::string_view w = words.substr(p, sp == std::string_view::npos ? std::string_view::npos : sp - p);
        if (auto k = kind_from_word(w))
          if (std::find(r.triggers.begin(), r.triggers.end(), *k) == r.triggers.end()) r.triggers.push_back(*k);
        if (sp == std::string_view::npos) break;
        p = sp + 1;
      }
    } else if (line.starts_with("ExecStart=")) {
      r.program = exec_program(line.substr(10)).value_or("");
    }
  }
  if (!ours) return std::nullopt;
  return r;
}

// The runner is held by reference and must outlive the store. Empty directories are resolved on
// each use, not here, so later changes to the environment take effect.
SystemdTaskStore::SystemdTaskStore(ProcessRunner& runner, std::string unit_dir, std::string timer_state_dir)
    : runner_(runner), unit_dir_(std::move(unit_dir)), timer_state_dir_(std::move(timer_state_dir)) {}

std::string SystemdTaskStore::unit_dir() const {
  return unit_dir_.empty() ? user_config_home() + "/systemd/user" : unit_dir_;
}

bool SystemdTaskStore::manager_online() {
  ProcessResult r = runner_.run({"systemctl", "--user", "is-system-running"}, SHORT_TIMEOUT_S);
  if (!r.started || r.timed_out) return false;
  // Non-zero also means "degraded" or "starting"; only "offline" says that
  // there is no manager to talk to.
  std::string state = utf8::trim(r.out);
  return !state.empty() && state != "offline";
}

bool SystemdTaskStore::delete_files(const std::string& base) {
  fs::path dir = files::u8path(unit_dir());
  std::string stamps = timer_state_dir_.empty() ? user_data_home() + "/systemd/timers" : timer_state_dir_;
  // The document goes first: if a later removal fails, query_xml already finds nothing. The enable
  // links are listed too, so cleanup works without systemctl, and the stamp goes so that a new
  // task of the same name does not inherit an old trigger time.
  const fs::path all[] = {
      dir / (base + ".xml"),
      dir / "timers.target.wants" / (base + ".timer"),
      dir / "default.target.wants" / (base + ".service"),
      dir / (base + ".timer"),
      dir / (base + ".service"),
      files::u8path(stamps) / ("stamp-" + base + ".timer"),
  };
  bool gone = true;
  for (const auto& p : all) {
    std::error_code ec;
    // The error code is ignored on purpose: a file that was never there is fine, and the check
    // after it decides whether the entry is gone.
    fs::remove(p, ec);
    if (present(p)) gone = false;
  }
  return gone;
}

bool SystemdTaskStore::watcher_in_place() const {
  fs::path dir = files::u8path(unit_dir());
  return present(dir / WATCH_UNIT) && present(dir / "default.target.wants" / WATCH_UNIT);
}

bool SystemdTaskStore::install_watcher(const std::string& program, std::string& why) {
  fs::path dir = files::u8path(unit_dir());
  std::string text = watcher_unit(program);
  bool changed = files::read(dir / WATCH_UNIT).value_or("") != text;
  if (changed) files::atomic_write(dir / WATCH_UNIT, text, "ronavi_unit");
  ProcessResult r = runner_.run({"systemctl", "--user", "daemon-reload"}, LONG_TIMEOUT_S);
  if (r.ok()) r = runner_.run({"systemctl", "--user", "enable", WATCH_UNIT}, LONG_TIMEOUT_S);
  // A watcher running an older program is replaced; a running one of the
  // same program is left alone.
  if (r.ok()) r = runner_.run({"systemctl", "--user", changed ? "restart" : "start", WATCH_UNIT}, LONG_TIMEOUT_S);
  if (!r.ok()) why = output_text(r);
  return r.ok();
}

void SystemdTaskStore::drop_watcher_if_unused(bool online) {
  fs::path dir = files::u8path(unit_dir());
  if (!present(dir / WATCH_UNIT) && !present(dir / "default.target.wants" / WATCH_UNIT)) return;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string fname = files::u8string(it->path().filename());
    if (fname == WATCH_UNIT || !fname.ends_with(".service")) continue;
    auto text = files::read(it->path());
    auto task = text ? read_service(*text) : std::nullopt;
    if (!task) continue;
    for (TriggerKind k : task->triggers)
      if (k == TriggerKind::wake || k == TriggerKind::network_change) return;  // still needed
  }
  if (online) runner_.run({"systemctl", "--user", "disable", "--now", WATCH_UNIT}, SHORT_TIMEOUT_S);
  fs::remove(dir / "default.target.wants" / WATCH_UNIT, ec);
  fs::remove(dir / WATCH_UNIT, ec);
  if (online) runner_.run({"systemctl", "--user", "daemon-reload"}, LONG_TIMEOUT_S);
  log().info(std::string("scheduler: 已删除 ") + WATCH_UNIT);
}

bool SystemdTaskStore::create_task(const TaskSpec& task) {
  const std::string& name = task.name;
  std::string why;
  auto units = translate_task(task, why);
  if (!units) {
    log().error("scheduler: 注册 " + name + " 失败: " + why);
    return false;
  }
  const std::string& b = units->base;
  fs::path dir = files::u8path(unit_dir());
  try {
    // The previous registration goes first: its shape (timer or not) may
    // differ. The timer is stopped; a run in progress is left to finish.
    if (present(dir / (b + ".service")) || present(dir / (b + ".timer")) || present(dir / (b + ".xml"))) {
      if (present(dir / (b + ".timer")))
        runner_.run({"systemctl", "--user", "disable", "--now", b + ".timer"}, SHORT_TIMEOUT_S);
      if (present(dir / (b + ".service")))
        runner_.run({"systemctl", "--user", "disable", b + ".service"}, SHORT_TIMEOUT_S);
      if (!delete_files(b)) throw std::runtime_error("旧的单元文件删不掉");
    }
    if (units->timer) files::atomic_write(dir / (b + ".timer"), *units->timer, "ronavi_unit");
    // The service last: it is what marks the task as registered.
    files::atomic_write(dir / (b + ".service"), units->service, "ronavi_unit");

    auto fail = [&](const std::string& reason) {
      log().error("scheduler: 注册 " + name + " 失败: " + reason);
      delete_files(b);
      runner_.run({"systemctl", "--user", "daemon-reload"}, LONG_TIMEOUT_S);
      drop_watcher_if_unused(true);
      return false;
    };
    ProcessResult r = runner_.run({"systemctl", "--user", "daemon-reload"}, LONG_TIMEOUT_S);
    if (!r.ok()) return fail(output_text(r));
    if (units->timer) {
      r = runner_.run({"systemctl", "--user", "enable", "--now", b + ".timer"}, LONG_TIMEOUT_S);
      if (!r.ok()) return fail(output_text(r));
    }
    if (units->wanted_by_default) {
      r = runner_.run({"systemctl", "--user", "enable", b + ".service"}, LONG_TIMEOUT_S);
      if (!r.ok()) return fail(output_text(r));
    }
    if (units->needs_watcher && !install_watcher(task.action.program, why)) return fail(why);
    log().info("scheduler: 任务已注册 " + name);
    return true;
  } catch (const std::exception& e) {
    log().error("scheduler: 注册 " + name + " 异常: " + e.what());
    delete_files(b);
    return false;
  }
}

bool SystemdTaskStore::remove_task(const std::string& name) {
  auto base = unit_base(name);
  if (!base) return true;  // no unit can carry this name
  const std::string& b = *base;
  fs::path dir = files::u8path(unit_dir());
  bool has_timer = present(dir / (b + ".timer")), has_service = present(dir / (b + ".service"));
  bool anything = has_timer || has_service || present(dir / (b + ".xml")) ||
                  present(dir / "timers.target.wants" / (b + ".timer")) ||
                  present(dir / "default.target.wants" / (b + ".service"));
  if (!anything) return true;
  try {
    bool online = manager_online();
    if (online) {
      // Without a manager nothing is running and the enable links are
      // plain files, removed below.
      ProcessResult r;
      if (has_timer) {
        r = runner_.run({"systemctl", "--user", "disable", "--now", b + ".timer"}, SHORT_TIMEOUT_S);
        if (!r.ok()) {
          log().warning("scheduler: 删除 " + name + " 失败: " + utf8::head(utf8::ascii_lower(output_text(r)), 120));
          return false;
        }
      }
      if (has_service) {
        r = runner_.run({"systemctl", "--user", "disable", b + ".service"}, SHORT_TIMEOUT_S);
        if (!r.ok()) {
          log().warning("scheduler: 删除 " + name + " 失败: " + utf8::head(utf8::ascii_lower(output_text(r)), 120));
          return false;
        }
      }
    }
    if (!delete_files(b)) {
      log().warning("scheduler: 删除 " + name + " 失败: 单元文件删不掉");
      return false;
    }
    if (online) runner_.run({"systemctl", "--user", "daemon-reload"}, LONG_TIMEOUT_S);
    drop_watcher_if_unused(online);
    log().info("scheduler: 任务已删除 " + name);
    return true;
  } catch (const std::exception& e) {
    log().error("scheduler: 删除 " + name + " 异常: " + e.what());
    return false;
  }
}

std::optional<RegisteredTask> SystemdTaskStore::query_task(const std::string& name) {
  auto base = unit_base(name);
  if (!base) return std::nullopt;
  const std::string& b = *base;
  fs::path dir = files::u8path(unit_dir());
  auto text = files::read(dir / (b + ".service"));
  if (!text) return std::nullopt;
  auto task = read_service(*text);
  if (!task) return std::nullopt;
  // The task counts only while every unit its triggers stand for is in
  // place and enabled.
  for (TriggerKind k : task->triggers) {
    bool timed = k == TriggerKind::daily || k == TriggerKind::interval;
    if (timed && !(present(dir / (b + ".timer")) && present(dir / "timers.target.wants" / (b + ".timer"))))
      return std::nullopt;
    if (k == TriggerKind::boot && !present(dir / "default.target.wants" / (b + ".service"))) return std::nullopt;
    if ((k == TriggerKind::wake || k == TriggerKind::network_change) && !watcher_in_place()) return std::nullopt;
  }
  return task;
}

std::optional<TaskRuntime> SystemdTaskStore::task_runtime_info(const std::string& name) {
  auto base = unit_base(name);
  if (!base) return std::nullopt;
  const std::string& b = *base;
  fs::path dir = files::u8path(unit_dir());
  // Only a missing service file or a failed query gives nullopt; a task that has not run yet
  // returns a TaskRuntime whose fields were left unset.
  if (!present(dir / (b + ".service"))) return std::nullopt;
  try {
    ProcessResult svc = runner_.run({"systemctl", "--user", "show", b + ".service", "--timestamp=unix", "-p",
                                     "ExecMainStartTimestamp", "-p", "ExecMainCode", "-p", "ExecMainStatus"},
                                    SHORT_TIMEOUT_S);
    if (!svc.ok()) return std::nullopt;
    std::optional<long long> started;
    if (present(dir / (b + ".timer"))) {
      // The timer's last trigger survives restarts (Persistent= stamp).
      ProcessResult tm = runner_.run(
          {"systemctl", "--user", "show", b + ".timer", "--timestamp=unix", "-p", "LastTriggerUSec"}, SHORT_TIMEOUT_S);
      if (tm.ok()) started = unix_value(tm.out, "LastTriggerUSec");
    }
    // Falls back to the service's own start time when there is no timer, its query failed or it
    // has not fired yet.
    if (!started || *started <= 0) started = unix_value(svc.out, "ExecMainStartTimestamp");

    TaskRuntime info;
    if (started && *started > 0) {
      time_t t = static_cast<time_t>(*started);
      struct tm lt {};
      if (localtime_r(&t, &lt)) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%02d-%02d %02d:%02d:%02d", lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min,
                      lt.tm_sec);
        info.last_run = buf;
      }
    }
    // ExecMainCode: 0 not exited yet (or never ran), 1 exited with the
    // status, 2/3 killed/dumped by the signal in the status (shown as the
    // shell does, 128 + signal).
    auto code = unix_value(svc.out, "ExecMainCode");
    auto status = unix_value(svc.out, "ExecMainStatus");
    if (code && status && *code == 1) {
      char buf[16];
      // Exit status 3 shows as "0x3"; below, death by signal 9 gives 128 + 9 = 137, shown as
      // "0x89".
      std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(*status) & 0xFFFFFFFFu);
      info.last_result = buf;
    } else if (code && status && (*code == 2 || *code == 3)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(128 + *status));
      info.last_result = buf;
    }
    return info;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

TaskStore& system_task_store() {
  // Allocated once and never freed, so the store stays usable while other statics are being
  // destroyed at exit.
  static SystemdTaskStore* store = new SystemdTaskStore(system_process_runner());
  return *store;
}

}  // namespace ronavi::platform
