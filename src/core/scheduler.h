#pragma once
// The scheduled tasks: their descriptions (a pure function of the
// configuration, the revision and the time), the judges of a registered
// task, and access to the task store.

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
#include "platform/taskstore.h"

namespace ronavi::platform {
struct Ports;
}

namespace ronavi::scheduler {

inline constexpr const char* TASK_MAIN = "Ronavi";
inline constexpr const char* TASK_BOOT = "Ronavi-Boot";
inline constexpr const char* TASK_WAKE = "Ronavi-Wake";
inline constexpr const char* TASK_PATROL = "Ronavi-Patrol";
// Reconnects when a network comes up; kept out of the lists the answers
// and the diagnostic bundle show.
inline constexpr const char* TASK_NETWORK = "Ronavi-Network";
inline constexpr std::array<const char*, 4> TASK_NAMES = {TASK_MAIN, TASK_BOOT, TASK_WAKE, TASK_PATROL};
inline constexpr std::array<const char*, 5> VALID_TRIGGERS = {"calendar", "boot", "wake", "patrol", "network"};

inline constexpr int L1_LEAD_MINUTES = 30;
inline constexpr int L1_BEATS = 6;
inline constexpr int TIME_LIMIT_S = 15 * 60;
inline constexpr int BOOT_DELAY_S = 30;
inline constexpr int WAKE_DELAY_S = 30;
inline constexpr int PATROL_DURATION_DAYS = 3650;

inline constexpr const char* REV_MARKER_PREFIX = "Ronavi v2 automation rev=";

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

// The action of a task: the running executable with "--ensure --trigger
// <trigger>" in its own folder. An unknown trigger becomes "calendar".
// Throws std::runtime_error when the executable's path is unknown.
platform::TaskAction task_action(const platform::Ports& ports, const std::string& trigger = "calendar");

// The task descriptions. `now` defaults to the current local time. The
// main builder throws InvalidValue for a malformed trigger_time; a record
// without the fields it reads is the caller's error (nlohmann's exception).
platform::TaskSpec build_main_task(const platform::Ports& ports, const Json& cfg, long long rev,
                                   std::optional<timeutil::LocalTime> now = {});
platform::TaskSpec build_boot_task(const platform::Ports& ports, const Json& cfg, long long rev,
                                   std::optional<timeutil::LocalTime> now = {});
platform::TaskSpec build_wake_task(const platform::Ports& ports, const Json& cfg, long long rev,
                                   std::optional<timeutil::LocalTime> now = {});
platform::TaskSpec build_patrol_task(const platform::Ports& ports, const Json& cfg, long long rev,
                                     std::optional<timeutil::LocalTime> now = {});
platform::TaskSpec build_network_task(const platform::Ports& ports, const Json& cfg, long long rev,
                                      std::optional<timeutil::LocalTime> now = {});
// The builder for a task name (one of TASK_NAMES or TASK_NETWORK; others throw).
platform::TaskSpec build_task(const platform::Ports& ports, const std::string& task_name, const Json& cfg,
                              long long rev, std::optional<timeutil::LocalTime> now = {});

// The same task without triggers (registered when the full one is refused).
platform::TaskSpec without_triggers(platform::TaskSpec spec);
// Whether the description has a trigger that an event starts (boot, wake,
// network), the kind security software refuses.
bool has_event_triggers(const platform::TaskSpec& spec);

// --- Judges of a registered task (pure) ---

// The number of the first revision marker in a description, or nullopt.
std::optional<long long> parse_rev(const std::optional<std::string>& description);
// False only when a program is registered and nothing exists at its path.
bool action_target_exists(const std::optional<platform::RegisteredTask>& task);

// --- The task store (never throw) ---

bool create_task(const platform::Ports& ports, const platform::TaskSpec& task);
bool remove_task(const platform::Ports& ports, const std::string& task_name);
std::optional<platform::RegisteredTask> query_task(const platform::Ports& ports, const std::string& task_name);
// {"last_run": ..., "last_result": ...} (null members where unknown), or
// nullopt when the store cannot answer.
std::optional<Json> task_runtime_info(const platform::Ports& ports, const std::string& task_name);

// The task is registered and its program exists. action_target_exists
// alone is true for a task that is not there at all.
bool task_in_place(const platform::Ports& ports, const std::string& task_name);

// Whether the registered task matches the configuration: registered, every
// trigger kind in `require` present, revision equal to cfg's tasks_rev,
// program present and the running executable.
bool is_task_current(const platform::Ports& ports, const std::string& task_name, const Json& cfg,
                     const std::vector<platform::TriggerKind>& require = {});

}  // namespace ronavi::scheduler
