#pragma once
// The four scheduled tasks: their XML documents (a pure function of the
// configuration, the revision and the time), the judges of a registered
// task's XML, and access to the task store.

#include <array>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/timeutil.h"

namespace ronavi::platform {
class Clock;
class TaskStore;
}

namespace ronavi::scheduler {

inline constexpr const char* TASK_MAIN = "Ronavi";
inline constexpr const char* TASK_BOOT = "Ronavi-Boot";
inline constexpr const char* TASK_WAKE = "Ronavi-Wake";
inline constexpr const char* TASK_PATROL = "Ronavi-Patrol";
inline constexpr std::array<const char*, 4> TASK_NAMES = {TASK_MAIN, TASK_BOOT, TASK_WAKE, TASK_PATROL};
inline constexpr std::array<const char*, 4> VALID_TRIGGERS = {"calendar", "boot", "wake", "patrol"};

inline constexpr int L1_LEAD_MINUTES = 30;
inline constexpr int L1_BEATS = 6;
inline constexpr const char* TIME_LIMIT = "PT15M";
inline constexpr const char* BOOT_DELAY = "PT30S";
inline constexpr const char* WAKE_DELAY = "PT30S";
inline constexpr int PATROL_DURATION_DAYS = 3650;
inline constexpr const char* BOOT_TRIGGER_MARKER = "EventID=6005";
inline const std::vector<std::string> BOOT_TRIGGER_MARKERS = {"EventID=6005", "EventID=12]"};

inline constexpr const char* REV_MARKER_PREFIX = "Ronavi v2 automation rev=";
inline constexpr const char* TASK_NAMESPACE = "http://schemas.microsoft.com/windows/2004/02/mit/task";

extern const char* const BOOT_SUBSCRIPTION_1;
extern const char* const BOOT_SUBSCRIPTION_2;
extern const char* const WAKE_SUBSCRIPTION;

// What the task functions need from the platform; empty members take the
// real ones. Tests inject a task store double and an executable path.
struct Ports {
  platform::TaskStore* store = nullptr;
  std::function<std::string()> executable;  // path of the running program
  const platform::Clock* clock = nullptr;   // "now" of the builders

  platform::TaskStore& task_store() const;
  std::string executable_path() const;
};

// A malformed trigger_time; what() is "invalid trigger_time: '<value>'".
class InvalidValue : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The configuration's tasks_rev (0 when missing or not an integer).
long long tasks_rev_of(const Json& cfg);

// "Ronavi v2 automation rev=<rev>".
std::string rev_marker(long long rev);

// (window start "HH:MM", repetition duration in minutes). Throws
// InvalidValue for a trigger_time that is not "HH:MM".
std::pair<std::string, int> l1_window(const std::string& trigger_time, int heartbeat_minutes);

struct ActionParts {
  std::string command;            // the running executable
  std::string arguments;          // "--ensure --trigger <name>"
  std::string working_directory;  // the executable's folder
};
// An unknown trigger becomes "calendar". Throws std::runtime_error when
// the executable's path is unknown.
ActionParts action_parts(const std::string& trigger = "calendar", const Ports& ports = {});

// "DOMAIN\user" or "user" from the environment; throws std::runtime_error
// when the environment names no user.
std::string account_name();

// Replaces "&", "<", ">" only.
std::string xml_escape(std::string_view s);

// The complete task documents, one line each. `now` defaults to the
// current local time. The main builder throws InvalidValue for a malformed
// trigger_time; a record without the fields it reads is the caller's error
// (nlohmann's exception).
std::string build_main_task_xml(const Json& cfg, long long rev, std::optional<timeutil::LocalTime> now = {},
                                const Ports& ports = {});
std::string build_boot_task_xml(const Json& cfg, long long rev, std::optional<timeutil::LocalTime> now = {},
                                const Ports& ports = {});
std::string build_wake_task_xml(const Json& cfg, long long rev, std::optional<timeutil::LocalTime> now = {},
                                const Ports& ports = {});
std::string build_patrol_task_xml(const Json& cfg, long long rev, std::optional<timeutil::LocalTime> now = {},
                                  const Ports& ports = {});
// The builder for a task name (one of TASK_NAMES; others throw).
std::string build_task_xml(const std::string& task_name, const Json& cfg, long long rev,
                           std::optional<timeutil::LocalTime> now = {}, const Ports& ports = {});

// --- Judges of a task's XML (pure) ---

// The number of the first revision marker, or nullopt.
std::optional<long long> parse_rev(const std::optional<std::string>& xml);
// The first <Command> text, trimmed, verbatim (escapes kept), or nullopt.
std::optional<std::string> action_command(const std::optional<std::string>& xml);
// False only when a command is present and nothing exists at its path.
bool action_target_exists(const std::optional<std::string>& xml);
// Every <Triggers>...</Triggers> emptied.
std::string drop_triggers(const std::string& xml);

// --- The task store (never throw) ---

bool create_task(const std::string& task_name, const std::string& xml, const Ports& ports = {});
bool remove_task(const std::string& task_name, const Ports& ports = {});
std::optional<std::string> query_xml(const std::string& task_name, const Ports& ports = {});
// {"last_run": ..., "last_result": ...} (null members where unknown), or
// nullopt when the store cannot answer.
std::optional<Json> task_runtime_info(const std::string& task_name, const Ports& ports = {});

// The task is registered (its XML reads as text) and its program exists.
// action_target_exists alone is true for a task that is not there at all.
bool task_in_place(const std::string& task_name, const Ports& ports = {});

// Whether the registered task matches the configuration: registered, every
// marker present, revision equal to cfg's tasks_rev, command target present
// and naming the running executable.
bool is_task_current(const std::string& task_name, const Json& cfg, const std::vector<std::string>& require_marker = {},
                     const Ports& ports = {});

}  // namespace ronavi::scheduler
