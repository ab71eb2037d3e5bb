#pragma once
// The Windows task store's two routes: the in-process Task Scheduler
// interface first, the `schtasks` command when any step of it fails, so
// callers see one behaviour whichever route served them. The routing,
// its log lines and the temporary task files are plain code compiled in
// every build; only the in-process route itself is Windows code
// (platform/win32/taskstore_win32.cpp).

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/taskstore.h"

namespace ronavi::platform {

class Clock;
class ProcessRunner;

// A failure on the in-process route. `not_found` is set when the error or
// one it wraps means that the task does not exist (HRESULT 0x80070002).
class TaskRouteError : public std::runtime_error {
 public:
  TaskRouteError(const std::string& what, bool not_found = false) : std::runtime_error(what), not_found_(not_found) {}
  bool not_found() const { return not_found_; }

 private:
  bool not_found_;
};

struct TaskTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

struct RawTaskRuntime {
  std::optional<TaskTime> last_run;      // nullopt: the parts could not be read
  std::optional<long long> last_result;  // nullopt: the store gave no value
};

// One connection to the in-process route, made afresh per operation. Every
// method throws TaskRouteError on failure.
class TaskRoute {
 public:
  virtual ~TaskRoute() = default;
  // Registers the task (create or update, interactive token) and reads it
  // back by name to confirm that it exists.
  virtual void register_task(const std::string& name, const std::string& xml) = 0;
  virtual void delete_task(const std::string& name) = 0;
  virtual std::string task_xml(const std::string& name) = 0;
  virtual RawTaskRuntime runtime(const std::string& name) = 0;
};

// Connects; throws TaskRouteError when the route is unavailable.
using TaskRouteFactory = std::function<std::unique_ptr<TaskRoute>()>;

// "MM-DD HH:MM:SS"; nullopt for the never-ran values (year <= 1900 or the
// date 1999-11-30).
std::optional<std::string> format_task_time(const std::optional<TaskTime>& t);
// "0x" + upper-case hex of the low 32 bits.
std::string format_task_result(long long code);
// UTF-8 text as UTF-16 little-endian bytes with a byte-order mark.
std::string utf16le_with_bom(std::string_view utf8);

constexpr const char* TASK_TEMP_PREFIX = "ronavi-task-";
constexpr double TASK_TEMP_STALE_S = 3600;

// Registers Task Scheduler documents (rendered by platform/win32/task_xml).
class RoutedTaskStore {
 public:
  // `temp_dir` empty: the user's temporary folder.
  RoutedTaskStore(TaskRouteFactory connect, ProcessRunner& runner, const Clock& clock, std::string temp_dir = {});

  // As TaskStore's methods, with the task as its document.
  bool create_task(const std::string& name, const std::string& xml);
  bool remove_task(const std::string& name);
  std::optional<std::string> query_xml(const std::string& name);
  std::optional<TaskRuntime> task_runtime_info(const std::string& name);

  // Deletes "ronavi-task-*" files older than an hour; never fails.
  void sweep_temp_files();

 private:
  std::string temp_folder() const;
  TaskRouteFactory connect_;
  ProcessRunner& runner_;
  const Clock& clock_;
  std::string temp_dir_;
};

}  // namespace ronavi::platform
