#include <string>
#include <vector>

#include "app/entry.h"
#include "platform/ports.h"
#ifdef _WIN32
#include "app/win32/window_edge.h"
#else
#include "app/linux/window_loader.h"
#endif

#ifdef _WIN32
#include <windows.h>
// windows.h first
#include <shellapi.h>

#include <cstdio>

#include "base/win32/wstr.h"

// ronavi.exe is a window-subsystem program, so scheduled runs never flash a
// console. Started from a console, it writes its messages there; with
// redirected output the inherited handles serve as they are.
static void attach_console_if_any() {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if ((err == nullptr || err == INVALID_HANDLE_VALUE) && AttachConsole(ATTACH_PARENT_PROCESS)) {
    std::FILE* f = nullptr;
    freopen_s(&f, "CONOUT$", "w", stderr);
    freopen_s(&f, "CONOUT$", "w", stdout);
  }
  SetConsoleOutputCP(CP_UTF8);
}

int main() {
  attach_console_if_any();
  // The words as the user typed them: UTF-16 from the system, UTF-8 inside.
  std::vector<std::string> args;
  int argc = 0;
  if (LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc)) {
    for (int i = 1; i < argc; ++i) args.push_back(ronavi::wstr::narrow(argv[i]));
    LocalFree(argv);
  }
  return ronavi::app::entry::main(args, ronavi::platform::system_ports(), ronavi::app::win32::make_window);
}
#else
int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return ronavi::app::entry::main(args, ronavi::platform::system_ports(), ronavi::app::linux_gtk::load_window);
}
#endif
