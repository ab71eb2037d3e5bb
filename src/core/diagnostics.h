#pragma once
// The diagnostic bundle: this machine, the program's own state, live
// read-only checks towards the portal and the recent logs, as one JSON
// object (collect), and its preview text (render). Student numbers are
// masked before either leaves this module; no password or login address is
// ever part of it.

#include <optional>
#include <string>

#include "core/scheduler.h"
#include "platform/sysinfo.h"
#include "base/json.h"
#include "platform/wording.h"

namespace ronavi::platform {
class Clock;
class SystemInfo;
struct Ports;
}  // namespace ronavi::platform

namespace ronavi::diagnostics {

inline constexpr int LOG_DAYS = 7;
inline constexpr int LOG_DAY_CAP = 80;
inline constexpr int LOG_HEAD = 20;
inline constexpr int LOG_TAIL = 40;
inline constexpr double PROBE_TIMEOUT = 4;
inline constexpr double TCP_TIMEOUT = 3;
inline constexpr long long RUNLOG_BUDGET_BYTES = 98304;
inline constexpr int RUNLOG_MAX_LINES = 4000;
inline constexpr int RUNLOG_PREVIEW_LINES = 60;

// --- collecting (diagnostics_collect.cpp) ---

// `kind` a list of words (or anything else: the slim bundle). Throws only
// when the configuration cannot be loaded.
Json collect(const platform::Ports& ports, const Json& kind);
// "MM-DD HH:MM" of the newest failure of the last seven days, or "".
std::string last_fail_when(const platform::Clock& clock);
// The Windows build number; 0 elsewhere or when unknown.
long long sys_build(platform::SystemInfo& info);

// Pieces of it with rules of their own (tests).
std::string adapter_kind(const std::string& name, const std::string& description, bool is_wireless);
std::string os_text(const std::string& family, long long build, const std::string& version_text,
                    const std::string& arch);
// The run-log tail of raw file bytes: {bytes, total_lines, omitted_lines, lines}.
Json runlog_tail(const std::string& bytes);
// One day's entries trimmed to head + marker + tail.
Json trim_day(const std::vector<Json>& entries);
// Longest-prefix route to an IPv4 host: the row's InterfaceIndex, or nullopt.
std::optional<long long> route_index(const std::string& host, const std::vector<platform::Ipv4Route>& routes);

// --- rendering (diagnostics_render.cpp) ---

// The preview text; `now` (Unix seconds) defaults to the clock.
// `words` names the platform's own things (the page engine, security
// software, the notification identity); an empty label leaves its item out.
std::string render(const Json& bundle, std::optional<double> now = std::nullopt,
                   const platform::Wording& words = platform::wording());

}  // namespace ronavi::diagnostics
