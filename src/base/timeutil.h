#pragma once
// Local time: the one place that turns Unix seconds into calendar fields.

#include <cstdint>
#include <optional>
#include <string>

namespace ronavi::timeutil {

struct LocalTime {
  int year = 1970, month = 1, day = 1;  // month 1..12
  int hour = 0, minute = 0, second = 0;
  int wday = 4;  // 0 = Sunday
  int yday = 0;
};

LocalTime local(double unix_seconds);
// Unix seconds of a local calendar time (DST resolved by the C library).
double from_local(const LocalTime& t);

// Formats with strftime-like fields: %Y %m %d %H %M %S only.
std::string format(double unix_seconds, const char* pattern);
inline std::string date_str(double t) { return format(t, "%Y-%m-%d"); }  // YYYY-MM-DD
inline std::string time_str(double t) { return format(t, "%H:%M:%S"); }  // HH:MM:SS
inline std::string datetime_str(double t) { return format(t, "%Y-%m-%d %H:%M:%S"); }

// Calendar date arithmetic, independent of time zones.
struct Date {
  int year, month, day;
  auto operator<=>(const Date&) const = default;
};
std::optional<Date> parse_date(const std::string& yyyy_mm_dd);
std::string to_string(const Date& d);
Date add_days(const Date& d, int days);
Date date_of(double unix_seconds);
int64_t days_from_civil(const Date& d);
Date civil_from_days(int64_t z);

// Unix seconds of an HTTP date (IMF-fixdate, RFC 850 or asctime form).
std::optional<double> parse_http_date(const std::string& text);

}  // namespace ronavi::timeutil
