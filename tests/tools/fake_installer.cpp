// Test program standing in for the installer: appends one line with its
// arguments (tab-separated, the program path first) to the file named by
// RONAVI_FAKE_INSTALLER_LOG, then exits.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const char* log = std::getenv("RONAVI_FAKE_INSTALLER_LOG");
  if (!log) return 2;
  std::FILE* f = std::fopen(log, "ab");
  if (!f) return 1;
  for (int i = 0; i < argc; ++i) std::fprintf(f, "%s%s", i ? "\t" : "", argv[i]);
  std::fprintf(f, "\n");
  std::fclose(f);
  return 0;
}
