#include <ctime>

#include "base/localtime.h"

namespace ronavi::timeutil {

bool local_fields(std::int64_t unix_seconds, CivilTime& out) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return false;
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  out.wday = tm.tm_wday;
  return true;
}

std::optional<std::int64_t> local_to_unix(const CivilTime& t) {
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  // A negative value lets mktime decide whether daylight saving applies; zero would claim standard
  // time.
  tm.tm_isdst = -1;
  std::time_t r = std::mktime(&tm);
  return static_cast<std::int64_t>(r);
}

}  // namespace ronavi::timeutil
