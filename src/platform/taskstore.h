#pragma once
// The store of the program's scheduled tasks. A task is known by its name
// and described by a Task Scheduler XML document; each backend turns that
// document into its own facility (Windows: the Task Scheduler itself; Linux:
// systemd user units).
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

namespace ronavi::platform {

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
  // Registers (creates or replaces) the task from its XML. True only when
  // the task is really registered afterwards.
  virtual bool create_task(const std::string& name, const std::string& xml) = 0;
  // True when the task is gone afterwards, including when it never existed.
  virtual bool remove_task(const std::string& name) = 0;
  // The registered task's XML (possibly reformatted by the store), or
  // nullopt when it does not exist or cannot be read.
  virtual std::optional<std::string> query_xml(const std::string& name) = 0;
  // Last run and result, or nullopt when the store cannot answer.
  virtual std::optional<TaskRuntime> task_runtime_info(const std::string& name) = 0;
};

// The real store of this platform (process-wide, thread-safe).
TaskStore& system_task_store();

}  // namespace ronavi::platform
