/*
 * Attaches the shared log to the run log's path and lets a platform clock supply its time stamps.
 */
#include "core/logsetup.h"

#include "core/paths.h"
#include "platform/clock.h"

namespace ronavi::logsetup {

void setup() { attach(paths::run_log_path()); }

void shutdown() { detach(); }

void set_clock(const platform::Clock* clock) {
  if (!clock) {
    set_time_source(nullptr);
    return;
  }
  // Only the pointer is captured, so the clock must outlive this time source.
  set_time_source([clock] { return clock->now(); });
}

}  // namespace ronavi::logsetup
