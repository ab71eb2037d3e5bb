/*
 * Turns scheduled-task XML into systemd user units and manages them through files and systemctl
 * --user. translate_task reads triggers and settings by plain tag search, gathers the schedule in
 * a Sched and renders the service text and, if there is a schedule, the timer text. create_task
 * writes these beside the original document, then reloads and enables; remove_task undoes both.
 * query_xml runs the same translation again to learn which files and links must exist, so changing
 * the translation also changes which stored tasks count as registered. The store caches nothing
 * between calls: the unit directory holds the state, under names derived by unit_base.
 */
#include "platform/linux/taskstore_systemd.h"

#include <time.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "base/files.h"
#include "base/utf8.h"
#include "base/xml.h"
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

// --- reading our task document ---

// Inner text of the first <tag>...</tag> at or after `from`.
std::optional<std::string> inner(std::string_view s, std::string_view tag, size_t from = 0) {
  // Plain text search, not a parser: the opening tag must carry no attributes, and the first
  // closing tag after it ends the match, so an element nested in one of the same name would be cut
  // short.
  std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  size_t b = s.find(open, from);
  if (b == std::string_view::npos) return std::nullopt;
  b += open.size();
  size_t e = s.find(close, b);
  if (e == std::string_view::npos) return std::nullopt;
  return std::string(s.substr(b, e - b));
}


std::optional<std::string> text_of(std::string_view s, std::string_view tag) {
  auto v = inner(s, tag);
  if (!v) return std::nullopt;
  // Trims before unescaping, so blanks written as character entities are kept.
  return xml::unescape(utf8::trim(*v));
}

// A missing element takes the default; one that is present but holds anything except "true" or "1"
// is false, even where the default is true.
bool is_true(const std::optional<std::string>& v, bool dflt) {
  if (!v) return dflt;
  return *v == "true" || *v == "1";
}

}  // namespace

// ISO 8601 durations as the task documents write them ("PT15M", "P3650D").
std::optional<long long> duration_s(std::string_view d) {
  // With num held to 100000000 and the total capped after each unit, num * mul (at most about
  // 6e13) plus the total stays far inside a long long.
  constexpr long long kDurationCap = 100LL * 365 * 86400;
  if (d.empty() || d[0] != 'P') return std::nullopt;
  long long total = 0, num = 0;
  bool in_time = false, have_num = false;
  for (size_t i = 1; i < d.size(); ++i) {
    char c = d[i];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      num = num * 10 + (c - '0');
      have_num = true;
      if (num > 100000000) return std::nullopt;
      continue;
    }
    // T switches from days and weeks to hours, minutes and seconds, so M is accepted only after
    // it. "PT1H30M" adds 3600 and 1800 to give 5400.
    if (c == 'T' && !have_num) {
      in_time = true;
      continue;
    }
    if (!have_num) return std::nullopt;
    long long mul = 0;
    if (!in_time && c == 'D') mul = 86400;
    else if (!in_time && c == 'W') mul = 7 * 86400;
    else if (in_time && c == 'H') mul = 3600;
    else if (in_time && c == 'M') mul = 60;
    else if (in_time && c == 'S') mul = 1;
    else return std::nullopt;
    // Saturates: a hand-edited huge limit must not wrap into a short one.
    total = std::min(kDurationCap, total + num * mul);
    num = 0;
    have_num = false;
  }
  // Digits left without a unit, as in "PT15", make the whole text invalid.
  if (have_num) return std::nullopt;
  return total;
}

namespace {

struct Boundary {
  int year, month, day, hour, minute, second;
};

// "YYYY-MM-DDTHH:MM:SS" (a zone suffix is ignored: the times are local).
std::optional<Boundary> parse_boundary(const std::string& s) {
  Boundary b{};
  // The length test comes first because the fixed positions after it are indexed directly. The
  // digit check below likewise guarantees that std::stoi cannot throw.
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  b.year = std::stoi(s.substr(0, 4));
  b.month = std::stoi(s.substr(5, 2));
  b.day = std::stoi(s.substr(8, 2));
  b.hour = std::stoi(s.substr(11, 2));
  b.minute = std::stoi(s.substr(14, 2));
  b.second = std::stoi(s.substr(17, 2));
  if (b.month < 1 || b.month > 12 || b.day < 1 || b.day > 31 || b.hour > 23 || b.minute > 59 || b.second > 59)
    return std::nullopt;
  return b;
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

// Windows command-line words: blanks separate, double quotes group.
std::vector<std::string> split_arguments(std::string_view a) {
  std::vector<std::string> words;
  std::string cur;
  // any records that a word has begun, even an empty one, so a pair of quotes with nothing between
  // them still yields an argument. Backslashes are ordinary characters here, and an unclosed quote
  // runs to the end of the text.
  bool quoted = false, any = false;
  for (char c : a) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (any) words.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any) words.push_back(cur);
  return words;
}

// Collects the result of all enabled triggers of one task. Calendar and monotonic entries end up
// together in a single timer, while at_startup concerns the service's own install section.
struct Sched {
  std::vector<std::string> on_calendar;
  std::vector<std::string> monotonic;  // complete "Key=value" lines
  bool at_startup = false;
};

// Expands a daily trigger into one fixed time of day per start. On refusal it sets why and returns
// false through the comma operator, which makes translate_task reject the whole document.
bool add_calendar(const std::string& body, Sched& s, std::string& why) {
  auto b = parse_boundary(text_of(body, "StartBoundary").value_or(""));
  if (!b) return why = "日历触发器缺开始时间", false;
  if (auto days = inner(body, "ScheduleByDay")) {
    if (text_of(*days, "DaysInterval").value_or("1") != "1") return why = "只支持每天一次的日历触发器", false;
  } else {
    return why = "只支持按天的日历触发器", false;
  }
  long long start = b->hour * 3600LL + b->minute * 60 + b->second;
  long long interval = 0, duration = 0;
  if (auto rep = inner(body, "Repetition")) {
    interval = duration_s(text_of(*rep, "Interval").value_or("")).value_or(0);
    duration = duration_s(text_of(*rep, "Duration").value_or("")).value_or(0);
    if (interval <= 0 || duration < 0) return why = "日历触发器的重复间隔无效", false;
    // The expressions repeat daily, so a window longer than a day adds no new times.
    if (duration > 86400) duration = 86400;
  }
  // Both ends of the window count: PT1H at PT15M gives 3600 / 900 + 1 = 5 starts. Without a
  // repetition there is one.
  long long beats = interval > 0 ? duration / interval + 1 : 1;
  if (beats > 1440) return why = "日历触发器的启动次数过多", false;
  for (long long k = 0; k < beats; ++k) {
    // The remainder wraps past midnight: a 23:50 start plus 20 minutes becomes 00:10, still on
    // every day because the date part is a wildcard.
    std::string e = "*-*-* " + hms((start + k * interval) % 86400);
    bool dup = false;
    // A full-day window meets its own beginning: P1D at PT15M gives 97 beats, and the last equals
    // the first. Separate triggers may also share a time; each expression is kept once.
    for (const auto& x : s.on_calendar) dup = dup || x == e;
    if (!dup) s.on_calendar.push_back(e);
  }
  return true;
}

// A trigger without repetition becomes one dated expression. With one, the interval decides the
// form: a step within the hour, a step within the day, or a plain elapsed-time timer.
bool add_time(const std::string& body, Sched& s, std::string& why) {
  auto b = parse_boundary(text_of(body, "StartBoundary").value_or(""));
  if (!b) return why = "时间触发器缺开始时间", false;
  char buf[64];
  auto rep = inner(body, "Repetition");
  if (!rep) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", b->year, b->month, b->day, b->hour, b->minute,
                  b->second);
    s.on_calendar.push_back(buf);
    return true;
  }
  long long iv = duration_s(text_of(*rep, "Interval").value_or("")).value_or(0);
  if (iv < 60) return why = "时间触发器的重复间隔无效", false;
  // The grid starts at the boundary's time of day; its ten-year duration is
  // taken as open-ended.
  if (3600 % iv == 0 && iv % 60 == 0) {
    // The minute is reduced to its first occurrence in the hour, since a systemd step counts
    // upward from its start value. 10:37 with PT15M gives 37 % 15 = 7, so "07/15" fires at 07, 22,
    // 37 and 52.
    long long m = iv / 60;
    // A step of 60 has no place in a minute field; a wildcard hour with a fixed minute already
    // means hourly.
    if (m == 60)
      std::snprintf(buf, sizeof buf, "*-*-* *:%02d:%02d", b->minute, b->second);
    else
      std::snprintf(buf, sizeof buf, "*-*-* *:%02lld/%lld:%02d", b->minute % m, m, b->second);
    s.on_calendar.push_back(buf);
  } else if (iv % 3600 == 0 && 86400 % iv == 0) {
    // Same reduction for hours: 14:05 with PT6H gives 14 % 6 = 2, so "02/6" fires at 02:05, 08:05,
    // 14:05 and 20:05.
    long long h = iv / 3600;
    std::snprintf(buf, sizeof buf, "*-*-* %02lld/%lld:%02d:%02d", b->hour % h, h, b->minute, b->second);
    s.on_calendar.push_back(buf);
  } else {
    // An interval such as PT45M fits no repeating clock pattern, so it is counted from activation
    // instead. OnActiveSec gives the first start, one interval after the timer is activated;
    // OnUnitActiveSec then counts from each activation of the service. The boundary's time of day
    // plays no part.
    s.monotonic.push_back("OnActiveSec=" + std::to_string(iv) + "s");
    s.monotonic.push_back("OnUnitActiveSec=" + std::to_string(iv) + "s");
  }
  return true;
}

bool add_event(const std::string& body, Sched& s, std::string& why) {
  std::string sub = text_of(body, "Subscription").value_or("");
  // Matches fragments of the subscription after unescaping, so the quotes in the pattern are
  // literal. The text must agree exactly, spacing included.
  if (sub.find("EventID=6005") != std::string::npos || sub.find("Kernel-General'] and EventID=12]") != std::string::npos) {
    s.at_startup = true;
    return true;
  }
  if (sub.find("Power-Troubleshooter") != std::string::npos)
    return why = "用户级 systemd 收不到系统唤醒事件", false;
  return why = "不支持的事件订阅", false;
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

// Letters are lowered, so task names that differ only in case share one set of files. A leading
// dash is refused because systemctl would read it as an option, a leading dot because it would
// make a hidden file.
std::optional<std::string> unit_base(const std::string& task_name) {
  if (task_name.empty() || task_name.size() > 200) return std::nullopt;
  std::string b;
  for (char c : task_name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) b += static_cast<char>(std::tolower(u));
    else if (c == '-' || c == '_' || c == '.') b += c;
    else return std::nullopt;
  }
  if (b[0] == '.' || b[0] == '-') return std::nullopt;
  return b;
}

std::optional<SystemdUnits> translate_task(const std::string& task_name, const std::string& xml, std::string& why) {
  auto base = unit_base(task_name);
  if (!base) return why = "任务名不能用作单元名", std::nullopt;
  // Only the start of the tag is matched, because the root element normally carries attributes.
  if (xml.find("<Task") == std::string::npos) return why = "不是任务定义", std::nullopt;

  // Triggers: each child element of <Triggers> in turn.
  Sched sched;
  std::string triggers = inner(xml, "Triggers").value_or("");
  // Steps over whole elements: pos moves past each closing tag, so nested elements are never taken
  // for triggers. A tag with attributes finds no matching closing tag and ends as an incomplete
  // document.
  for (size_t pos = 0;;) {
    size_t lt = triggers.find('<', pos);
    if (lt == std::string::npos) break;
    size_t gt = triggers.find('>', lt);
    if (gt == std::string::npos) return why = "任务定义不完整", std::nullopt;
    std::string tag = triggers.substr(lt + 1, gt - lt - 1);
    std::string close = "</" + tag + ">";
    size_t end = triggers.find(close, gt);
    if (end == std::string::npos) return why = "任务定义不完整", std::nullopt;
    std::string body = triggers.substr(gt + 1, end - gt - 1);
    pos = end + close.size();
    // Checked before the type, so a disabled trigger of an unsupported kind does not cause a
    // refusal.
    if (!is_true(text_of(body, "Enabled"), true)) continue;
    bool ok = true;
    if (tag == "CalendarTrigger") ok = add_calendar(body, sched, why);
    else if (tag == "TimeTrigger") ok = add_time(body, sched, why);
    else if (tag == "EventTrigger") ok = add_event(body, sched, why);
    else if (tag == "LogonTrigger" || tag == "BootTrigger") sched.at_startup = true;
    else return why = "不支持的触发器 " + tag, std::nullopt;
    if (!ok) return std::nullopt;
  }

  // The settings are looked up inside their own element; a search of the whole document for
  // Enabled could hit a trigger's flag first.
  std::string settings = inner(xml, "Settings").value_or("");
  auto exec = inner(xml, "Exec");
  if (!exec) return why = "任务定义没有要运行的程序", std::nullopt;
  std::string command = text_of(*exec, "Command").value_or("");
  std::string args = text_of(*exec, "Arguments").value_or("");
  std::string workdir = text_of(*exec, "WorkingDirectory").value_or("");
  if (command.empty() || command[0] != '/') return why = "程序路径必须是绝对路径", std::nullopt;
  if (!workdir.empty() && workdir[0] != '/') return why = "工作目录必须是绝对路径", std::nullopt;
  // A newline in a value would start a new directive in the unit file, and a trailing backslash in
  // the unquoted WorkingDirectory line would join the next line to it.
  if (has_control(command) || has_control(args) || has_control(workdir) || workdir.ends_with("\\"))
    return why = "路径或参数里有不可用的字符", std::nullopt;

  SystemdUnits u;
  u.base = *base;
  u.enabled = is_true(text_of(settings, "Enabled"), true);
  u.wanted_by_default = sched.at_startup;
  u.on_calendar = sched.on_calendar;

  // systemd refuses a program path with quotes or backslashes in it.
  if (command.find_first_of("\"'\\") != std::string::npos)
    return why = "程序路径里有 systemd 不接受的字符(引号或反斜杠)", std::nullopt;
  std::string exec_line = "ExecStart=" + exec_word(command, false);
  for (const auto& w : split_arguments(args)) exec_line += " " + exec_word(w, true);

  std::string svc;
  // The task name goes in unescaped here and in the timer: unit_base has already limited it to
  // letters, digits, dash, underscore and dot.
  svc += "# Generated by Ronavi from the scheduled task \"" + task_name + "\" (" + u.base + ".xml).\n";
  svc += "[Unit]\nDescription=Ronavi scheduled task " + task_name + "\n";
  if (is_true(text_of(settings, "DisallowStartIfOnBatteries"), false)) svc += "ConditionACPower=true\n";
  svc += "\n[Service]\nType=exec\n" + exec_line + "\n";
  if (!workdir.empty()) svc += "WorkingDirectory=" + escape_specifiers(workdir) + "\n";
  // A zero limit, as in PT0S, and an absent or unreadable one all leave the directive out, so the
  // run has no time limit from this unit.
  if (auto limit = duration_s(text_of(settings, "ExecutionTimeLimit").value_or("")); limit && *limit > 0)
    svc += "RuntimeMaxSec=" + std::to_string(*limit) + "\n";
  if (u.wanted_by_default) svc += "\n[Install]\nWantedBy=default.target\n";
  u.service = svc;

  // A task with only startup triggers, or no enabled ones, gets no timer; callers test u.timer to
  // tell the two shapes apart.
  if (!sched.on_calendar.empty() || !sched.monotonic.empty()) {
    std::string t;
    t += "# Generated by Ronavi from the scheduled task \"" + task_name + "\" (" + u.base + ".xml).\n";
    t += "[Unit]\nDescription=Ronavi scheduled task " + task_name + " (schedule)\n\n[Timer]\n";
    for (const auto& c : sched.on_calendar) t += "OnCalendar=" + c + "\n";
    for (const auto& m : sched.monotonic) t += m + "\n";
    // systemd's default accuracy is one minute, which would let starts drift from the times
    // computed above.
    t += "AccuracySec=1s\n";
    // Persistent= acts only on OnCalendar= entries, so a purely monotonic timer goes without it.
    if (!sched.on_calendar.empty() && is_true(text_of(settings, "StartWhenAvailable"), false))
      t += "Persistent=true\n";
    t += "Unit=" + u.base + ".service\n\n[Install]\nWantedBy=timers.target\n";
    u.timer = t;
  }
  return u;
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

// Translation comes before any change on disk, so a refused document leaves an existing
// registration untouched. Once the old files are removed, a later failure leaves the task
// unregistered instead of restoring the old one.
bool SystemdTaskStore::create_task(const std::string& name, const std::string& xml) {
  std::string why;
  auto units = translate_task(name, xml, why);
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
    files::atomic_write(dir / (b + ".service"), units->service, "ronavi_unit");
    if (units->timer) files::atomic_write(dir / (b + ".timer"), *units->timer, "ronavi_unit");
    // The document last: it is what marks the task as registered.
    files::atomic_write(dir / (b + ".xml"), xml, "ronavi_unit");

    // Rolls back after a failed systemctl call: removes the new files and reloads, so that the
    // manager drops the definitions too. It returns false so callers can return its result
    // directly.
    auto fail = [&](const ProcessResult& r) {
      log().error("scheduler: 注册 " + name + " 失败: " + output_text(r));
      delete_files(b);
      runner_.run({"systemctl", "--user", "daemon-reload"}, LONG_TIMEOUT_S);
      return false;
    };
    // The manager must read the new files before enabling, or the timer would start from a stale
    // definition or none.
    ProcessResult r = runner_.run({"systemctl", "--user", "daemon-reload"}, LONG_TIMEOUT_S);
    if (!r.ok()) return fail(r);
    if (units->enabled) {
      // A disabled task keeps its files but gets no links. The timer is started at once with
      // --now; the service below is only enabled, so registering a startup task does not run it.
      if (units->timer) {
        r = runner_.run({"systemctl", "--user", "enable", "--now", b + ".timer"}, LONG_TIMEOUT_S);
        if (!r.ok()) return fail(r);
      }
      if (units->wanted_by_default) {
        r = runner_.run({"systemctl", "--user", "enable", b + ".service"}, LONG_TIMEOUT_S);
        if (!r.ok()) return fail(r);
      }
    }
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
  // Leftover links or a lone document also count, so remains of a partial removal can be cleared
  // by calling again. With nothing there, removal succeeds without running systemctl.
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
      // Disabling comes before deletion because systemctl needs the unit file to find its install
      // links. A failure stops here with the files still in place, so the removal can be repeated.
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
    // Makes the manager forget the deleted units; its result does not matter, since the files are
    // already gone.
    if (online) runner_.run({"systemctl", "--user", "daemon-reload"}, LONG_TIMEOUT_S);
    log().info("scheduler: 任务已删除 " + name);
    return true;
  } catch (const std::exception& e) {
    log().error("scheduler: 删除 " + name + " 异常: " + e.what());
    return false;
  }
}

std::optional<std::string> SystemdTaskStore::query_xml(const std::string& name) {
  auto base = unit_base(name);
  if (!base) return std::nullopt;
  const std::string& b = *base;
  fs::path dir = files::u8path(unit_dir());
  auto xml = files::read(dir / (b + ".xml"));
  if (!xml) return std::nullopt;
  // The document counts only while the units it stands for are in place
  // (and enabled, when it asks for that).
  std::string why;
  // The stored text is translated again only to learn the expected shape. A document that no
  // longer translates counts as not registered.
  auto units = translate_task(name, *xml, why);
  if (!units || !present(dir / (b + ".service"))) return std::nullopt;
  if (units->timer && !present(dir / (b + ".timer"))) return std::nullopt;
  // For an enabled task the links must exist as well, so a unit disabled by hand is reported as
  // missing. A disabled task needs only its files.
  if (units->enabled) {
    if (units->timer && !present(dir / "timers.target.wants" / (b + ".timer"))) return std::nullopt;
    if (units->wanted_by_default && !present(dir / "default.target.wants" / (b + ".service"))) return std::nullopt;
  }
  return xml;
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
