#pragma once
// The day log: short Chinese lines for the user, one JSON-lines file per
// local calendar day under logs/ in the data directory.

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timeutil.h"

namespace ronavi::platform {
class Clock;
}

namespace ronavi::logstore {

// ok, note, fail, silent (in this order).
extern const std::vector<std::string> LEVELS;
constexpr int MAX_DAYS = 90;
constexpr int DEFAULT_DAYS = 14;
extern const char* const SILENT_SUFFIX;  // " · 假期静默"

// Appends {ts, level, text[, data]} to the file of `when`'s local date
// (default: now) and returns it. `data` is kept only when it is a non-empty
// object. Throws std::invalid_argument "unknown level: <level>" for a level
// outside LEVELS, and the file system's error when the line cannot be
// written.
Json append(const std::string& level, const std::string& text, std::optional<double> when = std::nullopt,
            const Json& data = nullptr);

// The entries of one day ("YYYY-MM-DD") in file order. Never throws: a
// missing file is an empty day; bad lines are skipped with a warning.
std::vector<Json> read_day(const std::string& yyyy_mm_dd);

// Day groups [{label, entries}] of the last `days` days, newest first.
// `days` may be a number or numeric text (else DEFAULT_DAYS), clamped to
// 1..MAX_DAYS; `level` filters when it is one of LEVELS.
Json query(const Json& days = DEFAULT_DAYS, const Json& level = nullptr);

// "今天", "昨天 · M月D日" or "M月D日".
std::string day_label(const timeutil::Date& day, const timeutil::Date& today);

// Deletes day files dated before today - keep_days; returns how many.
// Never throws; other files of the folder are never touched.
int cleanup_old(int keep_days = MAX_DAYS, std::optional<timeutil::Date> today = std::nullopt);

// Clock for "now" and "today" (nullptr: the system clock).
void set_clock(const platform::Clock* clock);

}  // namespace ronavi::logstore
