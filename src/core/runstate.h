#pragma once
// Run state of the keep-online run (ensure_state.json) and its heartbeat.

#include <optional>
#include <string>

#include "base/json.h"

namespace ronavi::platform {
class Clock;
}

namespace ronavi::ensure {

constexpr int ANCHOR_HOUR = 6;
constexpr int ANCHOR_MINUTE = 50;
constexpr double HEARTBEAT_STALE_S = 93600;

// The 14 keys with their defaults, in file order.
Json default_state();
// Defaults overlaid with every key of the file (extra keys kept after them).
Json load_state();
// Whole state, atomically; logs and returns on failure.
void save_state(const Json& state);

std::string heartbeat_path();
void write_heartbeat(const platform::Clock* clock = nullptr);
// Seconds since the last heartbeat (>= 0), or nullopt when there is none.
std::optional<double> heartbeat_age_s(const platform::Clock* clock = nullptr);
// The lost-run rule of the GUI's task patrol.
bool runs_lost(const platform::Clock* clock = nullptr);
// True when the local time of day is earlier than 06:50.
bool before_anchor(double when);
bool before_anchor(const platform::Clock* clock = nullptr);

}  // namespace ronavi::ensure
