#include <string>
#include <vector>

#include "app/entry.h"
#ifdef _WIN32
#include "app/win32/window_edge.h"
#else
#include <dlfcn.h>

#include <filesystem>
#include <memory>

#include "app/window.h"
#endif

#ifdef _WIN32
#include <windows.h>
// windows.h first
#include <shellapi.h>

#include <cstdio>

#include "platform/win32/wstr.h"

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
    for (int i = 1; i < argc; ++i) args.push_back(ronavi::platform::win32::narrow(argv[i]));
    LocalFree(argv);
  }
  return ronavi::entry::main(args, ronavi::app::win32::make_window);
}
#else
// The window lives in ronavi-window.so beside the program, loaded only
// when a window is opened.
static std::unique_ptr<ronavi::app::WindowShell> load_window(std::string* why_not) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::string module = (exe.parent_path() / "ronavi-window.so").string();
  void* h = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);  // kept loaded for the process's life
  using Make = ronavi::app::WindowShell* (*)(std::string*);
  Make make = h ? reinterpret_cast<Make>(dlsym(h, "ronavi_make_window")) : nullptr;
  if (!make) {
    const char* e = dlerror();
    if (why_not) *why_not = std::string("窗口模块载入失败: ") + (e ? e : module);
    return nullptr;
  }
  return std::unique_ptr<ronavi::app::WindowShell>(make(why_not));
}

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return ronavi::entry::main(args, load_window);
}
#endif
