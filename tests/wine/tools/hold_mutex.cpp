// Test program: holds the window's single-instance mutex as a running
// window does. Usage: ronavi_hold_mutex <ready-file> <seconds>
// Creates the ready file once the mutex is held, then sleeps.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ronavi_hold_mutex <ready-file> <seconds>\n");
    return 2;
  }
  HANDLE m = CreateMutexW(nullptr, TRUE, L"Local\\Ronavi-GUI");
  if (!m) return 1;
  if (std::FILE* f = std::fopen(argv[1], "w")) std::fclose(f);
  Sleep(static_cast<DWORD>(std::atoi(argv[2])) * 1000);
  CloseHandle(m);
  return 0;
}
