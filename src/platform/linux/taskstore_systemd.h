#pragma once
// Task store on systemd user units. Each task becomes <base>.service (the
// program run) and, for time triggers, <base>.timer. What the program needs
// back (its description, the trigger kinds) is kept in the service as
// X-Ronavi-* keys, which systemd ignores.
//
// Mapping of a task description:
//   daily trigger with repetition   -> timer, one OnCalendar= per start
//   interval trigger                -> timer, OnCalendar= grid (or
//                                      OnUnitActiveSec= when the interval
//                                      does not divide the hour/day)
//   boot trigger                    -> service WantedBy=default.target:
//                                      the user manager starts at boot
//                                      (lingering) or at first login
//   wake and network triggers       -> the resident watcher
//                                      (ronavi-watch.service, `ronavi --watch`),
//                                      installed while some task has one: a
//                                      user unit sees neither the system's
//                                      resume nor the links coming up
//   missed starts run when possible -> Persistent=true (calendar timers)
//   waking the machine              -> not mapped: WakeSystem= needs
//                                      privileges (CAP_WAKE_ALARM) that the
//                                      user manager does not have; calendar
//                                      starts missed in sleep run on resume
//   time limit                      -> RuntimeMaxSec=
//   a start while running dropped   -> systemd's own rule: an active unit
//                                      is not started again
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

inline constexpr const char* WATCH_UNIT = "ronavi-watch.service";

struct SystemdUnits {
  std::string base;                      // unit name without suffix
  std::string service;                   // contents of <base>.service
  std::optional<std::string> timer;      // contents of <base>.timer
  bool wanted_by_default = false;        // service carries WantedBy=default.target
  bool needs_watcher = false;            // a wake or network trigger
  std::vector<std::string> on_calendar;  // the timer's calendar expressions
};

// Unit base name for a task name ("Ronavi-Boot" -> "ronavi-boot"); nullopt
// for a name that cannot be a unit name.
std::optional<std::string> unit_base(const std::string& task_name);

// Translates a task description; on failure returns nullopt and sets `why`
// (a short Chinese reason).
std::optional<SystemdUnits> translate_task(const TaskSpec& task, std::string& why);

// The watcher's unit running `program --watch`.
std::string watcher_unit(const std::string& program);

// What a service written by translate_task records; nullopt when the text
// is not such a service.
std::optional<RegisteredTask> read_service(std::string_view service);

class SystemdTaskStore : public TaskStore {
 public:
  // `unit_dir` empty: $XDG_CONFIG_HOME/systemd/user (~/.config/...);
  // `timer_state_dir` empty: ~/.local/share/systemd/timers.
  explicit SystemdTaskStore(ProcessRunner& runner, std::string unit_dir = {}, std::string timer_state_dir = {});

  bool create_task(const TaskSpec& task) override;
  bool remove_task(const std::string& name) override;
  std::optional<RegisteredTask> query_task(const std::string& name) override;
  std::optional<TaskRuntime> task_runtime_info(const std::string& name) override;

  std::string unit_dir() const;

 private:
  bool manager_online();
  // Deletes every file of the task; true when all are gone.
  bool delete_files(const std::string& base);
  // Writes, enables and (re)starts the watcher for `program`.
  bool install_watcher(const std::string& program, std::string& why);
  // Stops and deletes the watcher when no registered task needs it.
  void drop_watcher_if_unused(bool online);
  bool watcher_in_place() const;
  ProcessRunner& runner_;
  std::string unit_dir_;
  std::string timer_state_dir_;
};

}  // namespace ronavi::platform
