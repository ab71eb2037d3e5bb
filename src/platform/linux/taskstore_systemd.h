#pragma once
// Task store on systemd user units. Each task becomes <base>.service (the
// program run) and, for time triggers, <base>.timer; the task's XML is kept
// beside them as <base>.xml so that query_xml returns what was registered.
//
// Mapping of the task document:
//   CalendarTrigger (daily, with repetition)  -> timer, one OnCalendar= per start
//   TimeTrigger with repetition               -> timer, OnCalendar= grid (or
//                                                OnUnitActiveSec= when the interval
//                                                does not divide the hour/day)
//   boot event subscriptions, LogonTrigger     -> service WantedBy=default.target:
//                                                the user manager starts at boot
//                                                (lingering) or at first login
//   wake event subscription                    -> refused: resume is seen only by
//                                                the system manager (sleep.target,
//                                                logind's PrepareForSleep); a user
//                                                unit cannot hook into it
//   StartWhenAvailable                         -> Persistent=true (calendar timers)
//   WakeToRun                                  -> not mapped: WakeSystem= needs
//                                                privileges (CAP_WAKE_ALARM) that the
//                                                user manager does not have; calendar
//                                                starts missed in sleep run on resume
//   ExecutionTimeLimit                         -> RuntimeMaxSec=
//   MultipleInstancesPolicy IgnoreNew          -> systemd's own rule: an active
//                                                unit is not started again
//   DisallowStartIfOnBatteries                 -> ConditionACPower=true when set
//
// Without a running user manager nothing can be activated: create fails
// (and leaves no files), query finds nothing, remove deletes the files and
// succeeds, runtime info is unknown.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/taskstore.h"

namespace ronavi::platform {

class ProcessRunner;

struct SystemdUnits {
  std::string base;                  // unit name without suffix
  std::string service;               // contents of <base>.service
  std::optional<std::string> timer;  // contents of <base>.timer
  bool wanted_by_default = false;    // service carries WantedBy=default.target
  bool enabled = true;               // the document's Settings/Enabled
  std::vector<std::string> on_calendar;  // the timer's calendar expressions
};

// Unit base name for a task name ("Ronavi-Boot" -> "ronavi-boot"); nullopt
// for a name that cannot be a unit name.
std::optional<std::string> unit_base(const std::string& task_name);

// Seconds of an ISO 8601 duration ("PT15M", "P3650D"), saturating at a
// century; nullopt when it is not one.
std::optional<long long> duration_s(std::string_view d);

// Translates a task document; on failure returns nullopt and sets `why`
// (a short Chinese reason).
std::optional<SystemdUnits> translate_task(const std::string& task_name, const std::string& xml, std::string& why);

class SystemdTaskStore : public TaskStore {
 public:
  // `unit_dir` empty: $XDG_CONFIG_HOME/systemd/user (~/.config/...);
  // `timer_state_dir` empty: ~/.local/share/systemd/timers.
  explicit SystemdTaskStore(ProcessRunner& runner, std::string unit_dir = {}, std::string timer_state_dir = {});

  bool create_task(const std::string& name, const std::string& xml) override;
  bool remove_task(const std::string& name) override;
  std::optional<std::string> query_xml(const std::string& name) override;
  std::optional<TaskRuntime> task_runtime_info(const std::string& name) override;

  std::string unit_dir() const;

 private:
  bool manager_online();
  // Deletes every file of the task; true when all are gone.
  bool delete_files(const std::string& base);
  ProcessRunner& runner_;
  std::string unit_dir_;
  std::string timer_state_dir_;
};

}  // namespace ronavi::platform
