#pragma once
// The engineering log's place and clock. The writer itself (Logger,
// write(), sinks, RotatingFile) is in base/log.h.

#include "base/log.h"

namespace ronavi::platform {
class Clock;
}

namespace ronavi::logsetup {

// Attaches the rotating file at paths::run_log_path(), creating it (and the
// data directory) at once. Idempotent. Before setup() lines go only to the
// sinks (tests) and nowhere else.
void setup();
// Detaches the file (tests).
void shutdown();

// Clock used for the time stamps (default: the system clock).
void set_clock(const platform::Clock* clock);

}  // namespace ronavi::logsetup
