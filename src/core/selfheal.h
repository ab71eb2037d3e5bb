#pragma once
// Brings the scheduled tasks into line with the configuration, counting
// failed creations per task so that a task refused again and again (often
// by security software) is left alone until the user asks for a rebuild.

#include <string>
#include <utility>
#include <vector>

#include "core/scheduler.h"
#include "base/json.h"

namespace ronavi::selfheal {

inline constexpr int FAIL_STREAK_STOP = 3;

// (task name, should exist) for the four tasks, in fixed order. The
// network task is reconciled after them but shown apart.
std::vector<std::pair<std::string, bool>> desired_map(const Json& cfg);
bool should_main_task_exist(const Json& cfg);
bool should_boot_task_exist(const Json& cfg);
bool should_wake_task_exist(const Json& cfg);
bool should_patrol_task_exist(const Json& cfg);
bool should_network_task_exist(const Json& cfg);

struct ReconcileResult {
  bool changed = false;     // some task was created, replaced or removed
  bool misaligned = false;  // some task is not as the configuration wants
};

// Idempotent; covers the network task too. Errors while building a task document are raised (before the
// fail streaks are written back); store failures end in `misaligned`.
ReconcileResult reconcile(const platform::Ports& ports, const Json& cfg);

// Wanted tasks among the four that are not current (a reduced task counts
// as present).
std::vector<std::string> absent_tasks(const platform::Ports& ports, const Json& cfg);

// The network trigger, shown apart from the four tasks.
struct NetworkTriggerState {
  bool wanted = false;    // the configuration asks for it
  bool in_place = false;  // registered and current
};
NetworkTriggerState network_trigger_state(const platform::Ports& ports, const Json& cfg);
// Removes the five tasks (and with the last event task, the Linux watcher)
// whatever the configuration says: the uninstaller's and the reset's
// clean-up. True when all are gone. Never throws.
bool remove_all_tasks(const platform::Ports& ports);

// Tasks whose fail streak reached FAIL_STREAK_STOP, in stored order.
std::vector<std::string> degraded_tasks();
// Drops every fail streak (the rebuild button).
void clear_fail_streaks();

}  // namespace ronavi::selfheal
