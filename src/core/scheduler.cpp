/*
 * Builds the XML definitions of the program's scheduled tasks, registers, removes and queries them
 * through a task store, and judges whether a registered task still fits. The per-task builders
 * make their trigger text and pass it with action_parts to frame, which adds the shared settings.
 * The revision that frame writes into the description is read back by parse_rev and compared with
 * the configuration in is_task_current. Builders throw on unusable input, while the wrappers
 * around the store turn a std::exception into false or nullopt. Store, clock and program path come
 * from Ports, with the system's own as defaults.
 */
#include "core/scheduler.h"

#include <cctype>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/logsetup.h"
#include "base/files.h"
#include "base/utf8.h"
#include "base/xml.h"
#include "platform/clock.h"
#include "platform/env.h"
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

std::string nonempty_env(const char* name) {
  auto v = platform::env_get(name);
  return v ? *v : std::string();
}

timeutil::LocalTime now_or(const std::optional<timeutil::LocalTime>& now, const Ports& ports) {
  if (now) return *now;
  return timeutil::local(ports.clock ? ports.clock->now() : platform::system_clock().now());
}

// Puts triggers in as it stands, so it must already be valid XML; the account name and the action
// parts are plain text and are escaped here.
std::string frame(long long rev, const std::string& triggers, const ActionParts& act) {
  std::string x;
  x += R"(<?xml version="1.0" encoding="UTF-16"?>)";
  x += R"(<Task version="1.2" xmlns=")";
  x += TASK_NAMESPACE;
  x += R"(">)";
  x += "<RegistrationInfo><Description>" + rev_marker(rev) + "</Description></RegistrationInfo>";
  x += "<Triggers>" + triggers + "</Triggers>";
  x += R"(<Principals><Principal id="Author">)";
  x += "<UserId>" + xml_escape(account_name()) + "</UserId>";
  // An interactive token needs no stored password, but the task then runs only while the user is
  // logged on.
  x += "<LogonType>InteractiveToken</LogonType><RunLevel>LeastPrivilege</RunLevel></Principal></Principals>";
  x += "<Settings>";
  // A start that comes while an earlier instance is still running is dropped, so repeated beats or
  // several triggers of one task do not pile up.
  x += "<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>";
  // Both battery settings must be written out, since Task Scheduler takes true for each when it is
  // absent and would hold the task back on battery power.
  x += "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>";
  x += "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>";
  // A start missed while the machine was off or asleep is made up for once the task can run again.
  x += "<StartWhenAvailable>true</StartWhenAvailable>";
  x += "<WakeToRun>true</WakeToRun>";
  x += std::string("<ExecutionTimeLimit>") + TIME_LIMIT + "</ExecutionTimeLimit>";
  x += "<Enabled>true</Enabled>";
  x += "</Settings>";
  x += "<Actions><Exec>";
  x += "<Command>" + xml_escape(act.command) + "</Command>";
  x += "<Arguments>" + xml_escape(act.arguments) + "</Arguments>";
  x += "<WorkingDirectory>" + xml_escape(act.working_directory) + "</WorkingDirectory>";
  x += "</Exec></Actions></Task>";
  return x;
}

std::string event_trigger(const char* subscription, const char* delay) {
  // The subscription is itself an XML query but has to be stored as element text, so its markup
  // must be escaped.
  std::string t = "<EventTrigger><Enabled>true</Enabled><Subscription>" + xml_escape(subscription) + "</Subscription>";
  if (delay) t += std::string("<Delay>") + delay + "</Delay>";
  return t + "</EventTrigger>";
}


// The command as a path. The element's text is escaped XML; judging the
// escaped form would call a program under "a&b" missing every day.
std::optional<fs::path> command_path(const std::optional<std::string>& xml) {
  auto cmd = action_command(xml);
  if (!cmd || cmd->empty()) return std::nullopt;
  return files::u8path(xml::unescape(*cmd));
}

// Both made absolute with links resolved; Windows paths compare without
// regard to letter case.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  fs::path ca = fs::canonical(a, ea), cb = fs::canonical(b, eb);
  // canonical fails for a path that does not exist, so a missing file never counts as the same
  // file.
  if (ea || eb) return false;
  std::string sa = files::u8string(ca.lexically_normal()), sb = files::u8string(cb.lexically_normal());
#ifdef _WIN32
  sa = utf8::ascii_lower(sa);
  sb = utf8::ascii_lower(sb);
#endif
  return sa == sb;
}

}  // namespace

const char* const BOOT_SUBSCRIPTION_1 =
    "<QueryList><Query Id='0' Path='System'><Select Path='System'>*[System[Provider[@Name='EventLog'] and "
    "EventID=6005]]</Select></Query></QueryList>";
const char* const BOOT_SUBSCRIPTION_2 =
    "<QueryList><Query Id='0' Path='System'><Select Path='System'>*[System[Provider[@Name='Microsoft-Windows-"
    "Kernel-General'] and EventID=12]]</Select></Query></QueryList>";
const char* const WAKE_SUBSCRIPTION =
    "<QueryList><Query Id='0' Path='System'><Select Path='System'>*[System[Provider[@Name='Microsoft-Windows-"
    "Power-Troubleshooter'] and EventID=1]]</Select></Query></QueryList>";

platform::TaskStore& Ports::task_store() const { return store ? *store : platform::system_task_store(); }

std::string Ports::executable_path() const { return executable ? executable() : platform::executable_path(); }

// A missing or non-integer revision counts as 0, so such a configuration matches tasks that were
// registered with revision 0.
long long tasks_rev_of(const Json& cfg) {
  auto it = cfg.find("tasks_rev");
  if (it != cfg.end() && it->is_number_integer()) return it->get<long long>();
  return 0;
}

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

ActionParts action_parts(const std::string& trigger, const Ports& ports) {
  // An unknown trigger name becomes "calendar" and is not an error, so only names from
  // VALID_TRIGGERS or this default reach the command line.
  std::string t = "calendar";
  for (const char* v : VALID_TRIGGERS)
    if (trigger == v) t = v;
  std::string exe = ports.executable_path();
  if (exe.empty()) throw std::runtime_error("scheduler: 无法确定程序路径");
  ActionParts a;
  a.command = exe;
  a.arguments = "--ensure --trigger " + t;
  a.working_directory = files::u8string(files::u8path(exe).parent_path());
  return a;
}

std::string account_name() {
  std::string domain = nonempty_env("USERDOMAIN");
  if (domain.empty()) domain = nonempty_env("COMPUTERNAME");
  std::string user;
  for (const char* n : {"LOGNAME", "USER", "LNAME", "USERNAME"}) {
    user = nonempty_env(n);
    if (!user.empty()) break;
  }
  // A session started without them (a service, a bare shell) still has
  // an account.
  if (user.empty()) user = platform::login_name();
  if (user.empty()) throw std::runtime_error("scheduler: 环境里没有用户名");
  return domain.empty() ? user : domain + "\\" + user;
}

// Quotes are left alone, so the result fits element text but not attribute values.
std::string xml_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string build_main_task_xml(const Json& cfg, long long rev, std::optional<timeutil::LocalTime> now,
                                const Ports& ports) {
  // A missing key ends as an empty string and any other non-string value as its JSON text;
  // l1_window then rejects these with InvalidValue, and the message shows what was found.
  const Json& tt = cfg.contains("trigger_time") ? cfg.at("trigger_time") : Json();
  std::string trigger_time = tt.is_string() ? tt.get<std::string>() : (tt.is_null() ? "" : tt.dump());
  // at throws when the key is missing; there is no default here.
  int heartbeat = cfg.at("heartbeat_minutes").get<int>();
  auto [start, duration] = l1_window(trigger_time, heartbeat);
  timeutil::LocalTime t = now_or(now, ports);
  std::string trig = "<CalendarTrigger>";
  // The date is today's even if the start time has already passed, because the daily schedule
  // carries on from any past boundary.
  trig += fmt::format("<StartBoundary>{:04d}-{:02d}-{:02d}T{}:00</StartBoundary>", t.year, t.month, t.day, start);
  trig += "<Enabled>true</Enabled><ScheduleByDay><DaysInterval>1</DaysInterval></ScheduleByDay>";
  // With StopAtDurationEnd false, a run still going when the window closes is allowed to finish.
  trig += fmt::format(
      "<Repetition><Interval>PT{}M</Interval><Duration>PT{}M</Duration><StopAtDurationEnd>false</StopAtDurationEnd>"
      "</Repetition>",
      heartbeat, duration);
  trig += "</CalendarTrigger>";
  return frame(rev, trig, action_parts("calendar", ports));
}

// Event triggers need neither a start time nor a configured interval, so both parameters stay
// unnamed; they only keep the signature in line with the other builders.
std::string build_boot_task_xml(const Json&, long long rev, std::optional<timeutil::LocalTime>, const Ports& ports) {
  // Either event starts the task. The first has no delay and the second waits BOOT_DELAY, and the
  // IgnoreNew policy drops the later start if the earlier run is still going.
  std::string trig = event_trigger(BOOT_SUBSCRIPTION_1, nullptr) + event_trigger(BOOT_SUBSCRIPTION_2, BOOT_DELAY);
  return frame(rev, trig, action_parts("boot", ports));
}

std::string build_wake_task_xml(const Json&, long long rev, std::optional<timeutil::LocalTime>, const Ports& ports) {
  return frame(rev, event_trigger(WAKE_SUBSCRIPTION, WAKE_DELAY), action_parts("wake", ports));
}

std::string build_patrol_task_xml(const Json& cfg, long long rev, std::optional<timeutil::LocalTime> now,
                                  const Ports& ports) {
  int patrol = cfg.at("patrol_minutes").get<int>();
  timeutil::LocalTime t = now_or(now, ports);
  // A single start at the current time, repeated every patrol_minutes. The repetition ends after
  // PATROL_DURATION_DAYS, so the task has to be built anew to go on beyond that.
  std::string trig = "<TimeTrigger>";
  trig += fmt::format("<StartBoundary>{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}</StartBoundary>", t.year, t.month,
                      t.day, t.hour, t.minute, t.second);
  trig += "<Enabled>true</Enabled>";
  trig += fmt::format(
      "<Repetition><Interval>PT{}M</Interval><Duration>P{}D</Duration><StopAtDurationEnd>false</StopAtDurationEnd>"
      "</Repetition>",
      patrol, PATROL_DURATION_DAYS);
  trig += "</TimeTrigger>";
  return frame(rev, trig, action_parts("patrol", ports));
}

std::string build_task_xml(const std::string& task_name, const Json& cfg, long long rev,
                           std::optional<timeutil::LocalTime> now, const Ports& ports) {
  if (task_name == TASK_MAIN) return build_main_task_xml(cfg, rev, now, ports);
  if (task_name == TASK_BOOT) return build_boot_task_xml(cfg, rev, now, ports);
  if (task_name == TASK_WAKE) return build_wake_task_xml(cfg, rev, now, ports);
  if (task_name == TASK_PATROL) return build_patrol_task_xml(cfg, rev, now, ports);
  throw std::invalid_argument("scheduler: 未知任务 " + task_name);
}

// Takes the first marker that is followed by digits and reads up to the first non-digit: a marker
// followed by "12</Description>" gives 12. A marker without digits is passed over and the search
// goes on behind it.
std::optional<long long> parse_rev(const std::optional<std::string>& xml) {
  if (!xml) return std::nullopt;
  const std::string& s = *xml;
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

// Returns the text of the first Command element, trimmed but still XML-escaped; command_path
// unescapes it. Only the bare tag without attributes is recognised.
std::optional<std::string> action_command(const std::optional<std::string>& xml) {
  if (!xml) return std::nullopt;
  size_t b = xml->find("<Command>");
  if (b == std::string::npos) return std::nullopt;
  // Skips the 9 characters of "<Command>".
  b += 9;
  size_t e = xml->find("</Command>", b);
  if (e == std::string::npos) return std::nullopt;
  return utf8::trim(std::string_view(*xml).substr(b, e - b));
}

bool action_target_exists(const std::optional<std::string>& xml) {
  auto p = command_path(xml);
  // Without a command there is no target that could be missing, so only a named program that
  // cannot be found gives false.
  if (!p) return true;
  std::error_code ec;
  return fs::exists(*p, ec);
}

// Empties each complete Triggers block but keeps its tags: "a<Triggers>x</Triggers>b" becomes
// "a<Triggers></Triggers>b". From a block that is never closed onwards, the text is copied
// unchanged.
std::string drop_triggers(const std::string& xml) {
  static const std::string open = "<Triggers>", close = "</Triggers>";
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t b = xml.find(open, pos);
    if (b == std::string::npos) break;
    size_t e = xml.find(close, b + open.size());
    if (e == std::string::npos) break;
    out.append(xml, pos, b - pos);
    out += open + close;
    pos = e + close.size();
  }
  out.append(xml, pos, std::string::npos);
  return out;
}

bool create_task(const std::string& task_name, const std::string& xml, const Ports& ports) {
  try {
    return ports.task_store().create_task(task_name, xml);
  } catch (const std::exception& e) {
    log().error("scheduler: 注册 " + task_name + " 异常: " + e.what());
    return false;
  }
}

bool remove_task(const std::string& task_name, const Ports& ports) {
  try {
    return ports.task_store().remove_task(task_name);
  } catch (const std::exception& e) {
    log().error("scheduler: 删除 " + task_name + " 异常: " + e.what());
    return false;
  }
}

// A failed query gives nullopt, which task_in_place and is_task_current both answer with false.
std::optional<std::string> query_xml(const std::string& task_name, const Ports& ports) {
  try {
    return ports.task_store().query_xml(task_name);
  } catch (const std::exception& e) {
    log().warning("scheduler: 查询 " + task_name + " 异常: " + e.what());
    return std::nullopt;
  }
}

std::optional<Json> task_runtime_info(const std::string& task_name, const Ports& ports) {
  try {
    auto info = ports.task_store().task_runtime_info(task_name);
    if (!info) return std::nullopt;
    // Both keys are always present, with null for a value the store does not know, so readers can
    // tell that from having no information at all.
    Json j = Json::object();
    j["last_run"] = info->last_run ? Json(*info->last_run) : Json();
    j["last_result"] = info->last_result ? Json(*info->last_result) : Json();
    return j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Looks only at presence and the target program; a task with an outdated revision still counts as
// in place.
bool task_in_place(const std::string& task_name, const Ports& ports) {
  auto xml = query_xml(task_name, ports);
  return xml && !xml->empty() && action_target_exists(xml);
}

// True only if every check passes. Any doubt, including an exception, gives false, so the caller
// sees an uncertain task as out of date and not as good.
bool is_task_current(const std::string& task_name, const Json& cfg, const std::vector<std::string>& require_marker,
                     const Ports& ports) {
  try {
    auto xml = query_xml(task_name, ports);
    if (!xml || xml->empty()) return false;
    for (const auto& m : require_marker)
      if (xml->find(m) == std::string::npos) return false;
    auto rev = parse_rev(xml);
    // A task without a readable revision is never current, not even for a configuration whose own
    // revision counts as 0.
    if (!rev || *rev != tasks_rev_of(cfg)) return false;
    if (!action_target_exists(xml)) return false;
    // A task left behind by an installation elsewhere must be rebuilt even
    // while its old program still exists.
    if (auto cmd = command_path(xml)) {
      std::string exe = ports.executable_path();
      // Without the program's own path the comparison below is impossible, so the task cannot be
      // confirmed.
      if (exe.empty()) return false;
      if (!same_file(*cmd, files::u8path(exe))) return false;
    }
    return true;
  } catch (const std::exception& e) {
    log().warning("scheduler: 判断任务 " + task_name + " 失败: " + e.what());
    return false;
  }
}

}  // namespace ronavi::scheduler
