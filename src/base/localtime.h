#pragma once
// The system's time zone: Unix seconds to local calendar fields and back.
// On Windows this is the Windows time zone (a TZ variable, which the C
// runtime would obey in its own format, plays no part); elsewhere the C
// library's zone.

#include <cstdint>
#include <optional>

namespace ronavi::timeutil {

struct CivilTime {
  int year = 1970, month = 1, day = 1;  // month 1..12
  int hour = 0, minute = 0, second = 0;
  int wday = 4;  // 0 = Sunday
};

// False when the time cannot be converted (out of the system's range).
bool local_fields(std::int64_t unix_seconds, CivilTime& out);
// Unix seconds of a local time (DST resolved by the system); nullopt when
// it cannot be converted.
std::optional<std::int64_t> local_to_unix(const CivilTime& t);

}  // namespace ronavi::timeutil
