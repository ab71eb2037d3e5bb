#pragma once
// Task descriptions as Task Scheduler 1.2 documents, and the store that
// registers them through RoutedTaskStore. Plain code: the native build
// compiles it for the tests (the documents are pinned byte for byte).

#include <optional>
#include <string>
#include <string_view>

#include "platform/taskstore.h"

namespace ronavi::platform {

class RoutedTaskStore;

namespace win32 {

inline constexpr const char* TASK_NAMESPACE = "http://schemas.microsoft.com/windows/2004/02/mit/task";
// The system log's "event log started" (the first sign of a boot) and the
// kernel's "operating system started"; the power diagnostics' "resumed";
// the network profile service's "connected to a network".
extern const char* const BOOT_SUBSCRIPTION_1;
extern const char* const BOOT_SUBSCRIPTION_2;
extern const char* const WAKE_SUBSCRIPTION;
extern const char* const NETWORK_SUBSCRIPTION;

// "DOMAIN\user" or "user" from the environment; throws std::runtime_error
// when the environment names no user.
std::string task_account();

// Replaces "&", "<", ">" only.
std::string xml_escape(std::string_view s);

// The complete document, one line. Throws std::invalid_argument for a
// trigger the documents cannot express (a daily start outside the day).
std::string task_xml(const TaskSpec& task, const std::string& account);

// What a registered document (possibly reformatted by the Task Scheduler)
// says: the description, the first command (unescaped, trimmed) and the
// trigger kinds, each once. Never throws; unknown parts are skipped.
RegisteredTask read_task_xml(std::string_view xml);

// The task store of this platform: descriptions rendered as documents and
// registered through the routed store.
class SchedulerTaskStore : public TaskStore {
 public:
  explicit SchedulerTaskStore(RoutedTaskStore& routes);
  bool create_task(const TaskSpec& task) override;
  bool remove_task(const std::string& name) override;
  std::optional<RegisteredTask> query_task(const std::string& name) override;
  std::optional<TaskRuntime> task_runtime_info(const std::string& name) override;

 private:
  RoutedTaskStore& routes_;
};

}  // namespace win32
}  // namespace ronavi::platform
