#include "platform/win32/task_xml.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"
#include "base/xml.h"
#include "platform/env.h"
#include "platform/taskstore_routed.h"

namespace ronavi::platform::win32 {
namespace {

const Logger& log() {
  static const Logger l{"ronavi.core.scheduler"};
  return l;
}

std::string nonempty_env(const char* name) {
  auto v = env_get(name);
  return v ? *v : std::string();
}

// Whole minutes as minutes, anything else as seconds ("PT15M", "PT30S").
std::string duration(int seconds) {
  if (seconds % 60 == 0) return fmt::format("PT{}M", seconds / 60);
  return fmt::format("PT{}S", seconds);
}

std::string event_trigger(const char* subscription, int delay_s) {
  std::string t = "<EventTrigger><Enabled>true</Enabled><Subscription>" + xml_escape(subscription) + "</Subscription>";
  if (delay_s > 0) t += "<Delay>" + duration(delay_s) + "</Delay>";
  return t + "</EventTrigger>";
}

std::string repetition(int every_min, const std::string& for_text) {
  return fmt::format(
      "<Repetition><Interval>PT{}M</Interval><Duration>{}</Duration><StopAtDurationEnd>false</StopAtDurationEnd>"
      "</Repetition>",
      every_min, for_text);
}

std::string trigger_xml(const TaskTrigger& trigger) {
  if (auto* d = std::get_if<DailyTrigger>(&trigger)) {
    if (d->start_minute < 0 || d->start_minute >= 1440) throw std::invalid_argument("daily start outside the day");
    const auto& day = d->first_day;
    std::string t = "<CalendarTrigger>";
    t += fmt::format("<StartBoundary>{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:00</StartBoundary>", day.year, day.month,
                     day.day, d->start_minute / 60, d->start_minute % 60);
    t += "<Enabled>true</Enabled><ScheduleByDay><DaysInterval>1</DaysInterval></ScheduleByDay>";
    if (d->repeat_every_min > 0) t += repetition(d->repeat_every_min, fmt::format("PT{}M", d->repeat_for_min));
    return t + "</CalendarTrigger>";
  }
  if (auto* b = std::get_if<BootTrigger>(&trigger)) {
    // The event log's start comes late in a boot already; the kernel's
    // start event is early, so the delay goes there.
    return event_trigger(BOOT_SUBSCRIPTION_1, 0) + event_trigger(BOOT_SUBSCRIPTION_2, b->delay_s);
  }
  if (auto* w = std::get_if<WakeTrigger>(&trigger)) return event_trigger(WAKE_SUBSCRIPTION, w->delay_s);
  if (auto* i = std::get_if<IntervalTrigger>(&trigger)) {
    const auto& s = i->start;
    std::string t = "<TimeTrigger>";
    t += fmt::format("<StartBoundary>{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}</StartBoundary>", s.year, s.month, s.day,
                     s.hour, s.minute, s.second);
    t += "<Enabled>true</Enabled>";
    t += repetition(i->every_min, fmt::format("P{}D", i->for_days));
    return t + "</TimeTrigger>";
  }
  return event_trigger(NETWORK_SUBSCRIPTION, 0);
}

// Windows command-line words: quoted only where a blank or quote needs it.
std::string command_line(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    if (!w.empty() && w.find_first_of(" \t\"") == std::string::npos) {
      out += w;
      continue;
    }
    out += '"';
    for (char c : w) {
      if (c == '"') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

std::optional<std::string> inner_text(std::string_view s, std::string_view tag) {
  std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  size_t b = s.find(open);
  if (b == std::string_view::npos) return std::nullopt;
  b += open.size();
  size_t e = s.find(close, b);
  if (e == std::string_view::npos) return std::nullopt;
  return xml::unescape(utf8::trim(s.substr(b, e - b)));
}

std::optional<TriggerKind> event_kind(std::string_view body) {
  auto sub = inner_text(body, "Subscription").value_or("");
  if (sub.find("EventID=6005") != std::string::npos || sub.find("EventID=12]") != std::string::npos)
    return TriggerKind::boot;
  if (sub.find("Power-Troubleshooter") != std::string::npos) return TriggerKind::wake;
  if (sub.find("EventID=10000") != std::string::npos) return TriggerKind::network_change;
  return std::nullopt;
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
const char* const NETWORK_SUBSCRIPTION =
    "<QueryList><Query Id='0' Path='Microsoft-Windows-NetworkProfile/Operational'><Select "
    "Path='Microsoft-Windows-NetworkProfile/Operational'>*[System[Provider[@Name='Microsoft-Windows-NetworkProfile'] "
    "and EventID=10000]]</Select></Query></QueryList>";

std::string task_account() {
  std::string domain = nonempty_env("USERDOMAIN");
  if (domain.empty()) domain = nonempty_env("COMPUTERNAME");
  std::string user;
  for (const char* n : {"LOGNAME", "USER", "LNAME", "USERNAME"}) {
    user = nonempty_env(n);
    if (!user.empty()) break;
  }
  // A session started without them (a service, a bare shell) still has
  // an account.
  if (user.empty()) user = login_name();
  if (user.empty()) throw std::runtime_error("scheduler: 环境里没有用户名");
  return domain.empty() ? user : domain + "\\" + user;
}

std::string xml_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string task_xml(const TaskSpec& task, const std::string& account) {
  std::string triggers;
  for (const auto& t : task.triggers) triggers += trigger_xml(t);
  std::string x;
  x += R"(<?xml version="1.0" encoding="UTF-16"?>)";
  x += R"(<Task version="1.2" xmlns=")";
  x += TASK_NAMESPACE;
  x += R"(">)";
  x += "<RegistrationInfo><Description>" + xml_escape(task.description) + "</Description></RegistrationInfo>";
  x += "<Triggers>" + triggers + "</Triggers>";
  x += R"(<Principals><Principal id="Author">)";
  x += "<UserId>" + xml_escape(account) + "</UserId>";
  x += "<LogonType>InteractiveToken</LogonType><RunLevel>LeastPrivilege</RunLevel></Principal></Principals>";
  x += "<Settings>";
  x += "<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>";
  x += "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>";
  x += "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>";
  x += "<StartWhenAvailable>true</StartWhenAvailable>";
  x += "<WakeToRun>true</WakeToRun>";
  x += "<ExecutionTimeLimit>" + duration(task.time_limit_s) + "</ExecutionTimeLimit>";
  x += "<Enabled>true</Enabled>";
  x += "</Settings>";
  x += "<Actions><Exec>";
  x += "<Command>" + xml_escape(task.action.program) + "</Command>";
  x += "<Arguments>" + xml_escape(command_line(task.action.arguments)) + "</Arguments>";
  x += "<WorkingDirectory>" + xml_escape(task.action.working_dir) + "</WorkingDirectory>";
  x += "</Exec></Actions></Task>";
  return x;
}

RegisteredTask read_task_xml(std::string_view xml) {
  RegisteredTask r;
  r.description = inner_text(xml, "Description").value_or("");
  r.program = inner_text(xml, "Command").value_or("");
  std::string_view triggers = xml;
  if (size_t b = xml.find("<Triggers>"); b != std::string_view::npos) {
    size_t e = xml.find("</Triggers>", b);
    triggers = xml.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
  } else {
    return r;
  }
  // Each trigger element in document order.
  for (size_t at = triggers.find('<', 1); at != std::string_view::npos; at = triggers.find('<', at + 1)) {
    std::string_view rest = triggers.substr(at + 1);
    std::optional<TriggerKind> kind;
    if (rest.starts_with("CalendarTrigger")) {
      kind = TriggerKind::daily;
    } else if (rest.starts_with("TimeTrigger")) {
      kind = TriggerKind::interval;
    } else if (rest.starts_with("BootTrigger") || rest.starts_with("LogonTrigger")) {
      kind = TriggerKind::boot;
    } else if (rest.starts_with("EventTrigger")) {
      size_t end = rest.find("</EventTrigger>");
      kind = event_kind(rest.substr(0, end));
      if (end != std::string_view::npos) at += end;
    }
    if (kind && std::find(r.triggers.begin(), r.triggers.end(), *kind) == r.triggers.end()) r.triggers.push_back(*kind);
  }
  return r;
}

SchedulerTaskStore::SchedulerTaskStore(RoutedTaskStore& routes) : routes_(routes) {}

bool SchedulerTaskStore::create_task(const TaskSpec& task) {
  std::string xml;
  try {
    xml = task_xml(task, task_account());
  } catch (const std::exception& e) {
    log().error("scheduler: 注册 " + task.name + " 异常: " + e.what());
    return false;
  }
  return routes_.create_task(task.name, xml);
}

bool SchedulerTaskStore::remove_task(const std::string& name) { return routes_.remove_task(name); }

std::optional<RegisteredTask> SchedulerTaskStore::query_task(const std::string& name) {
  auto xml = routes_.query_xml(name);
  if (!xml || utf8::trim(*xml).empty()) return std::nullopt;
  return read_task_xml(*xml);
}

std::optional<TaskRuntime> SchedulerTaskStore::task_runtime_info(const std::string& name) {
  return routes_.task_runtime_info(name);
}

}  // namespace ronavi::platform::win32
