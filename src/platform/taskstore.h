#pragma once
// The store of the program's scheduled tasks. A task is known by its name
// and described in the program's own terms (what to run, when, within which
// limits); each backend turns the description into its own facility
// (Windows: the Task Scheduler; Linux: systemd user units, with the wake
// and network triggers served by the resident watcher).
//
// Contract shared by every backend:
// - No method throws. Failures end as false / nullopt and a line in the
//   engineering log (component "ronavi.core.scheduler").
// - Calls block (seconds, a create at most about 30 s plus the in-process
//   attempt) and may come from several threads and processes at once;
//   nothing is locked here, the facility behind serialises its changes.
// - Nothing is cached between calls.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/timeutil.h"

namespace ronavi::platform {

struct TaskAction {
  std::string program;                 // absolute path of the executable
  std::vector<std::string> arguments;  // one word each, no quoting
  std::string working_dir;             // empty: the facility's default
};

// Every day at `start_minute` (minutes after local midnight), then every
// `repeat_every_min` minutes for `repeat_for_min` minutes. `first_day` is
// the local date the schedule begins (its time of day is not used).
struct DailyTrigger {
  timeutil::LocalTime first_day;
  int start_minute = 0;
  int repeat_every_min = 0;  // 0: no repetition
  int repeat_for_min = 0;
};
// When the system has started, `delay_s` later.
struct BootTrigger {
  int delay_s = 0;
};
// When the system resumes from sleep, `delay_s` later.
struct WakeTrigger {
  int delay_s = 0;
};
// From `start` (local) on, every `every_min` minutes for `for_days` days.
struct IntervalTrigger {
  timeutil::LocalTime start;
  int every_min = 0;
  int for_days = 0;
};
// When a network connection comes up.
struct NetworkChangeTrigger {};

using TaskTrigger = std::variant<DailyTrigger, BootTrigger, WakeTrigger, IntervalTrigger, NetworkChangeTrigger>;

enum class TriggerKind { daily, boot, wake, interval, network_change };
TriggerKind kind_of(const TaskTrigger& t);

struct TaskSpec {
  std::string name;
  // Free text kept with the task and given back by query_task (the program
  // keeps its revision marker there).
  std::string description;
  TaskAction action;
  // Empty: registered but never started by the facility itself (the
  // reduced form kept when the triggers are refused).
  std::vector<TaskTrigger> triggers;
  int time_limit_s = 15 * 60;  // a run still going then is stopped
  // Always: a start that comes while a run is going is dropped, a start
  // missed while the machine was off or asleep runs as soon as it can, the
  // task runs on battery too.
};

// What a backend gives back of a registered task.
struct RegisteredTask {
  std::string description;
  std::string program;                // as registered; empty when none
  std::vector<TriggerKind> triggers;  // in registration order, repeats kept out
};

struct TaskRuntime {
  // "MM-DD HH:MM:SS", local time; nullopt when the task never ran.
  std::optional<std::string> last_run;
  // "0x" + upper-case hex of the low 32 bits of the last result; nullopt
  // when the store gives no code.
  std::optional<std::string> last_result;
};

class TaskStore {
 public:
  virtual ~TaskStore() = default;
  // Registers (creates or replaces) the task. True only when the task is
  // really registered afterwards, with every trigger in force.
  virtual bool create_task(const TaskSpec& task) = 0;
  // True when the task is gone afterwards, including when it never existed.
  virtual bool remove_task(const std::string& name) = 0;
  // The registered task, or nullopt when it does not exist, cannot be read
  // or is no longer complete (a part of it removed by hand).
  virtual std::optional<RegisteredTask> query_task(const std::string& name) = 0;
  // Last run and result, or nullopt when the store cannot answer.
  virtual std::optional<TaskRuntime> task_runtime_info(const std::string& name) = 0;
};

// The real store of this platform (process-wide, thread-safe).
TaskStore& system_task_store();

}  // namespace ronavi::platform
