#include "core/selfheal.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/config.h"
#include "core/logsetup.h"
#include "core/runstate.h"

namespace ronavi::selfheal {
namespace {

const Logger& log() {
  static const Logger l{"ronavi.core.selfheal"};
  return l;
}

using Streaks = ensure::Keyed<long long>;

// A streak entry as a count; saturated, so a hand-edited 1e300 is a long
// streak, not a wrapped number.
int streak_of(const Streaks& streaks, const std::string& name) {
  const long long* n = streaks.find(name);
  return n ? static_cast<int>(std::clamp<long long>(*n, 0, 1000000)) : 0;
}

Streaks streak_map(const ensure::RunState& state) { return state.task_fail_streak.value_or(Streaks{}); }

// A boot task registered without its trigger is rebuilt on every pass; the
// others of the four count as current in their reduced form. The network
// task is nothing without its trigger, so it has no reduced form.
std::vector<platform::TriggerKind> required_triggers(const std::string& name) {
  if (name == scheduler::TASK_BOOT) return {platform::TriggerKind::boot};
  if (name == scheduler::TASK_NETWORK) return {platform::TriggerKind::network_change};
  return {};
}

ReconcileResult align_wanted(const platform::Ports& ports, const std::string& name, const Json& cfg, Streaks& streaks) {
  int streak = streak_of(streaks, name);
  if (streak >= FAIL_STREAK_STOP) {
    log().warning(fmt::format("selfheal: 任务 {} 连败 {} 次已停试(降级),等用户重建", name, streak));
    return {false, true};
  }
  if (scheduler::is_task_current(ports, name, cfg, required_triggers(name))) {
    streaks.erase(name);
    return {false, false};
  }
  platform::TaskSpec task = scheduler::build_task(ports, name, cfg, scheduler::tasks_rev_of(cfg), std::nullopt);
  if (scheduler::create_task(ports, task)) {
    log().info("selfheal: 已(重)建任务 " + name);
    streaks.erase(name);
    return {true, false};
  }
  if (name != scheduler::TASK_NETWORK && scheduler::has_event_triggers(task) &&
      scheduler::create_task(ports, scheduler::without_triggers(task))) {
    log().warning("selfheal: 完整任务 " + name + " 被拒(多为安全软件拦触发器),已降级注册:即时补拍暂缺");
    streaks.erase(name);
    return {true, false};
  }
  streaks.set(name, streak + 1);
  log().error(fmt::format("selfheal: 建任务 {} 失败(连败 {}/{})", name, streak + 1, FAIL_STREAK_STOP));
  return {false, true};
}

ReconcileResult align_unwanted(const platform::Ports& ports, const std::string& name, Streaks& streaks) {
  if (scheduler::query_task(ports, name)) {
    if (scheduler::remove_task(ports, name)) {
      log().info("selfheal: 已删任务 " + name);
      streaks.erase(name);
      return {true, false};
    }
    log().error("selfheal: 删任务 " + name + " 失败");
    return {false, true};
  }
  streaks.erase(name);
  return {false, false};
}

}  // namespace

bool should_main_task_exist(const Json& cfg) { return config::typed(cfg).master; }
bool should_boot_task_exist(const Json& cfg) { return should_main_task_exist(cfg) && config::typed(cfg).boot_login; }
bool should_wake_task_exist(const Json& cfg) { return should_main_task_exist(cfg) && config::typed(cfg).wake_login; }
bool should_patrol_task_exist(const Json& cfg) {
  return should_main_task_exist(cfg) && config::typed(cfg).patrol_enabled;
}
bool should_network_task_exist(const Json& cfg) { return should_main_task_exist(cfg); }

std::vector<std::pair<std::string, bool>> desired_map(const Json& cfg) {
  return {{scheduler::TASK_MAIN, should_main_task_exist(cfg)},
          {scheduler::TASK_BOOT, should_boot_task_exist(cfg)},
          {scheduler::TASK_WAKE, should_wake_task_exist(cfg)},
          {scheduler::TASK_PATROL, should_patrol_task_exist(cfg)}};
}

ReconcileResult reconcile(const platform::Ports& ports, const Json& cfg) {
  Streaks streaks = streak_map(ensure::load_state());
  ReconcileResult total;
  auto tasks = desired_map(cfg);
  tasks.emplace_back(scheduler::TASK_NETWORK, should_network_task_exist(cfg));
  for (const auto& [name, wanted] : tasks) {
    ReconcileResult r = wanted ? align_wanted(ports, name, cfg, streaks) : align_unwanted(ports, name, streaks);
    total.changed = total.changed || r.changed;
    total.misaligned = total.misaligned || r.misaligned;
  }
  // A keep-online run may have saved the state meanwhile: start from the
  // file as it is now and change only the streaks.
  ensure::RunState fresh = ensure::load_state();
  fresh.task_fail_streak = streaks;
  ensure::save_state(fresh);
  return total;
}

std::vector<std::string> absent_tasks(const platform::Ports& ports, const Json& cfg) {
  std::vector<std::string> out;
  for (const auto& [name, wanted] : desired_map(cfg))
    if (wanted && !scheduler::is_task_current(ports, name, cfg, {})) out.push_back(name);
  return out;
}

NetworkTriggerState network_trigger_state(const platform::Ports& ports, const Json& cfg) {
  NetworkTriggerState st;
  st.wanted = should_network_task_exist(cfg);
  st.in_place = st.wanted && scheduler::is_task_current(ports, scheduler::TASK_NETWORK, cfg,
                                                        required_triggers(scheduler::TASK_NETWORK));
  return st;
}

bool remove_all_tasks(const platform::Ports& ports) {
  bool gone = true;
  std::vector<std::string> names(scheduler::TASK_NAMES.begin(), scheduler::TASK_NAMES.end());
  names.push_back(scheduler::TASK_NETWORK);
  for (const auto& name : names) gone = scheduler::remove_task(ports, name) && gone;
  return gone;
}

std::vector<std::string> degraded_tasks() {
  Streaks streaks = streak_map(ensure::load_state());
  std::vector<std::string> out;
  for (const auto& [name, count] : streaks)
    if (streak_of(streaks, name) >= FAIL_STREAK_STOP) out.push_back(name);
  return out;
}

void clear_fail_streaks() {
  ensure::RunState state = ensure::load_state();
  if (streak_map(state).empty()) return;
  state.task_fail_streak.reset();
  ensure::save_state(state);
}

}  // namespace ronavi::selfheal
