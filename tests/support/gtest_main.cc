#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

int main(int argc, char** argv) {
  // Local times in tests are computed in a fixed zone unless a test sets TZ.
#ifdef _WIN32
  _putenv_s("TZ", "CST-8");
  _tzset();
#else
  if (!std::getenv("TZ")) setenv("TZ", "Asia/Shanghai", 1);
  tzset();
#endif
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
