// Test program: the arguments the Windows window hands its browser, one per
// line, so a Linux test can start Debian's Chromium exactly that way.
// Usage: ronavi_app_window_args <url> <profile-dir>
#include <cstdio>

#include "app/window_url.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ronavi_app_window_args <url> <profile-dir>\n");
    return 2;
  }
  for (const auto& a : ronavi::app::app_window_args(argv[1], argv[2])) std::printf("%s\n", a.c_str());
  return 0;
}
