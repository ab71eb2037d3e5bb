#include "core/logsetup.h"

#include "core/paths.h"
#include "platform/clock.h"

namespace ronavi::logsetup {

void setup() { logging::attach(paths::run_log_path()); }

void shutdown() { logging::detach(); }

void set_clock(const platform::Clock* clock) {
  if (!clock) {
    logging::set_time_source(nullptr);
    return;
  }
  logging::set_time_source([clock] { return clock->now(); });
}

}  // namespace ronavi::logsetup
