// Test program: one of several processes appending to the engineering log
// at once. Usage: ronavi_logwriter <name> <lines> [<go-file> [<pad>]]
// Writes <lines> lines "w=<name> seq=<n> " + <pad> dots (default 120) into
// the data directory's log; with <go-file>, first waits (up to 10 s) until
// that file exists so that all writers start together.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "core/logsetup.h"
#include "base/files.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ronavi_logwriter <name> <lines> [<go-file> [<pad>]]\n");
    return 2;
  }
  std::string name = argv[1];
  int lines = std::stoi(argv[2]);
  ronavi::logsetup::setup();
  if (argc > 3) {
    auto go = ronavi::files::u8path(argv[3]);
    for (int i = 0; i < 10000 && !std::filesystem::exists(go); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ronavi::Logger log{"ronavi.test.logwriter"};
  std::string pad(argc > 4 ? std::stoul(argv[4]) : 120, '.');
  for (int i = 0; i < lines; ++i) {
    char head[48];
    std::snprintf(head, sizeof head, "w=%s seq=%06d ", name.c_str(), i);
    log.info(head + pad);
  }
  return 0;
}
