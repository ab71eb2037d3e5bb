// Local time from the Windows time zone. The C runtime's localtime obeys a
// TZ variable in its own format and falls back to UTC for names it does
// not know ("Asia/Shanghai"), while Windows shows the right time.

#include <windows.h>

#include "base/localtime.h"

namespace ronavi::timeutil {
namespace {

// 100-ns ticks between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochTicks = 116444736000000000LL;
constexpr std::int64_t kTicks = 10000000LL;

}  // namespace

bool local_fields(std::int64_t unix_seconds, CivilTime& out) {
  if (unix_seconds < -kEpochTicks / kTicks || unix_seconds > (INT64_MAX - kEpochTicks) / kTicks) return false;
  ULARGE_INTEGER u;
  u.QuadPart = static_cast<ULONGLONG>(unix_seconds * kTicks + kEpochTicks);
  FILETIME ft{u.LowPart, u.HighPart};
  SYSTEMTIME utc, local;
  if (!FileTimeToSystemTime(&ft, &utc)) return false;
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return false;
  out.year = local.wYear;
  out.month = local.wMonth;
  out.day = local.wDay;
  out.hour = local.wHour;
  out.minute = local.wMinute;
  out.second = local.wSecond;
  out.wday = local.wDayOfWeek;
  return true;
}

std::optional<std::int64_t> local_to_unix(const CivilTime& t) {
  if (t.year < 1601 || t.year > 30827) return std::nullopt;
  SYSTEMTIME local{};
  local.wYear = static_cast<WORD>(t.year);
  local.wMonth = static_cast<WORD>(t.month);
  local.wDay = static_cast<WORD>(t.day);
  local.wHour = static_cast<WORD>(t.hour);
  local.wMinute = static_cast<WORD>(t.minute);
  local.wSecond = static_cast<WORD>(t.second);
  SYSTEMTIME utc;
  FILETIME ft;
  if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) || !SystemTimeToFileTime(&utc, &ft)) return std::nullopt;
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  return (static_cast<std::int64_t>(u.QuadPart) - kEpochTicks) / kTicks;
}

}  // namespace ronavi::timeutil
