#include "base/timeutil.h"

#include <cmath>
#include <cstdio>

#include "base/localtime.h"
#include "base/utf8.h"

namespace ronavi::timeutil {
namespace {

// The calendar fields of `t` seconds counted on a clock without zone or
// leap seconds (Unix time read as UTC, or a local time read as such).
timeutil::CivilTime civil_of(std::int64_t t) {
  std::int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  Date d = civil_from_days(days);
  std::int64_t sod = t - days * 86400;
  timeutil::CivilTime c;
  c.year = d.year;
  c.month = d.month;
  c.day = d.day;
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  c.wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return c;
}

}  // namespace

LocalTime local(double unix_seconds) {
  double f = std::floor(unix_seconds);
  // Beyond any calendar the system converts: pinned, never cast out of range.
  if (!(f > -1e15)) f = -1e15;
  if (f > 1e15) f = 1e15;
  auto t = static_cast<std::int64_t>(f);
  timeutil::CivilTime c;
  // Out of the zone's range: the UTC calendar is the best answer left.
  if (!timeutil::local_fields(t, c)) c = civil_of(t);
  LocalTime lt;
  lt.year = c.year;
  lt.month = c.month;
  lt.day = c.day;
  lt.hour = c.hour;
  lt.minute = c.minute;
  lt.second = c.second;
  lt.wday = c.wday;
  lt.yday = static_cast<int>(days_from_civil(Date{c.year, c.month, c.day}) - days_from_civil(Date{c.year, 1, 1}));
  return lt;
}

double from_local(const LocalTime& t) {
  // Fields past their range carry over (minute 75, day 32), as mktime does.
  std::int64_t months = static_cast<std::int64_t>(t.year) * 12 + (t.month - 1);
  std::int64_t y = months >= 0 ? months / 12 : (months - 11) / 12;
  int m = static_cast<int>(months - y * 12) + 1;
  std::int64_t secs = (days_from_civil(Date{static_cast<int>(y), m, 1}) + (t.day - 1)) * 86400 +
                      static_cast<std::int64_t>(t.hour) * 3600 + static_cast<std::int64_t>(t.minute) * 60 + t.second;
  if (auto r = timeutil::local_to_unix(civil_of(secs))) return static_cast<double>(*r);
  return -1;  // as mktime reports a time it cannot represent
}

std::string format(double unix_seconds, const char* pattern) {
  LocalTime lt = local(unix_seconds);
  std::string out;
  char buf[16];
  for (const char* p = pattern; *p; ++p) {
    if (*p != '%' || !p[1]) {
      out += *p;
      continue;
    }
    ++p;
    switch (*p) {
      case 'Y':
        std::snprintf(buf, sizeof buf, "%04d", lt.year);
        break;
      case 'm':
        std::snprintf(buf, sizeof buf, "%02d", lt.month);
        break;
      case 'd':
        std::snprintf(buf, sizeof buf, "%02d", lt.day);
        break;
      case 'H':
        std::snprintf(buf, sizeof buf, "%02d", lt.hour);
        break;
      case 'M':
        std::snprintf(buf, sizeof buf, "%02d", lt.minute);
        break;
      case 'S':
        std::snprintf(buf, sizeof buf, "%02d", lt.second);
        break;
      default:
        buf[0] = '%';
        buf[1] = *p;
        buf[2] = 0;
        break;
    }
    out += buf;
  }
  return out;
}

int64_t days_from_civil(const Date& d) {
  // Years are counted from March, which puts the leap day at the end of the year and keeps it out
  // of the month formula.
  int64_t y = d.year - (d.month <= 2 ? 1 : 0);
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t mp = (d.month + 9) % 12;
  // mp is 0 for March and 11 for February; the formula gives the days before that month, so 1
  // March is day 0.
  int64_t doy = (153 * mp + 2) / 5 + d.day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days. The last constant moves day 0 from 0000-03-01 to
  // 1970-01-01: for that date era is 4 and doe is 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

Date civil_from_days(int64_t z) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes out the leap days met so far before dividing by 365; the last term keeps the final day
  // of an era in year 399.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Date{static_cast<int>(y + (m <= 2 ? 1 : 0)), m, d};
}

Date add_days(const Date& d, int days) { return civil_from_days(days_from_civil(d) + days); }

Date date_of(double unix_seconds) {
  LocalTime lt = local(unix_seconds);
  return Date{lt.year, lt.month, lt.day};
}

std::optional<Date> parse_date(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  Date d{std::stoi(s.substr(0, 4)), std::stoi(s.substr(5, 2)), std::stoi(s.substr(8, 2))};
  if (d.year < 1 || d.month < 1 || d.month > 12 || d.day < 1) return std::nullopt;  // the calendar has no year 0
  if (civil_from_days(days_from_civil(d)) != d) return std::nullopt;                // e.g. 02-30
  return d;
}

std::string to_string(const Date& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

std::optional<double> parse_http_date(const std::string& text) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string s = utf8::trim(text);
  int d = 0, y = 0, h = 0, mi = 0, sec = 0;
  char mon[4] = {};
  bool ok = false;
  if (size_t comma = s.find(','); comma != std::string::npos) {
    std::string rest = s.substr(comma + 1);
    // "Sun, 06 Nov 1994 08:49:37 GMT" or "Sunday, 06-Nov-94 08:49:37 GMT"
    ok = std::sscanf(rest.c_str(), " %2d %3s %4d %2d:%2d:%2d", &d, mon, &y, &h, &mi, &sec) == 6;
    if (!ok) {
      ok = std::sscanf(rest.c_str(), " %2d-%3s-%2d %2d:%2d:%2d", &d, mon, &y, &h, &mi, &sec) == 6;
      if (ok) y += y < 70 ? 2000 : 1900;
    }
  } else {
    // "Sun Nov  6 08:49:37 1994"
    char wd[4] = {};
    ok = std::sscanf(s.c_str(), "%3s %3s %d %2d:%2d:%2d %4d", wd, mon, &d, &h, &mi, &sec, &y) == 7;
  }
  if (!ok) return std::nullopt;
  int m = 0;
  for (int i = 0; i < 12; ++i)
    if (std::string(mon) == months[i]) m = i + 1;
  if (!m || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60 || y < 1970) return std::nullopt;
  long long days = days_from_civil({y, m, d});
  return static_cast<double>(days * 86400 + h * 3600 + mi * 60 + sec);
}

}  // namespace ronavi::timeutil
