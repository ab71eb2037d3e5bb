// Local time follows the Windows time zone, whatever a TZ variable says
// (the C runtime would obey it in its own format).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/timeutil.h"

using namespace ronavi;

namespace {

SYSTEMTIME windows_local(long long unix_seconds) {
  ULARGE_INTEGER u;
  u.QuadPart = static_cast<ULONGLONG>(unix_seconds * 10000000LL + 116444736000000000LL);
  FILETIME ft{u.LowPart, u.HighPart};
  SYSTEMTIME utc, local;
  FileTimeToSystemTime(&ft, &utc);
  SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local);
  return local;
}

}  // namespace

TEST(WinLocalTime, TzVariablePlaysNoPart) {
  // An offset the C runtime understands and that differs from the Windows
  // zone of any test machine by hours: "XYZ-13" is UTC+13.
  for (const char* tz : {"TZ=XYZ-13", "TZ=Asia/Shanghai"}) {
    _putenv(tz);
    _tzset();
    const long long t = 1790000000;  // 2026-09-21 14:13:20 UTC
    SYSTEMTIME want = windows_local(t);
    timeutil::LocalTime got = timeutil::local(static_cast<double>(t));
    EXPECT_EQ(got.year, want.wYear) << tz;
    EXPECT_EQ(got.month, want.wMonth) << tz;
    EXPECT_EQ(got.day, want.wDay) << tz;
    EXPECT_EQ(got.hour, want.wHour) << tz;
    EXPECT_EQ(got.minute, want.wMinute) << tz;
    EXPECT_EQ(got.wday, want.wDayOfWeek) << tz;
    EXPECT_EQ(timeutil::from_local(got), static_cast<double>(t)) << tz;
  }
  _putenv("TZ=");
  _tzset();
}
