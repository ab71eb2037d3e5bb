// A small child program for the process-runner tests; behaves the same on
// Linux and under Wine, so the tests need no shell and no cmd.exe.
//   args A B ...   prints the arguments it got as a JSON array
//   cat            copies standard input to standard output
//   exit N         prints "out" / "err" on the two outputs, exits with N
//   env NAME       prints the variable's value
//   sleep S        sleeps S seconds
//   touch PATH     waits a moment, then creates PATH
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// after windows.h
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#endif

static std::vector<std::string> utf8_args(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    int len = WideCharToMultiByte(CP_UTF8, 0, w[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(len > 0 ? len - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w[i], -1, s.data(), len, nullptr, nullptr);
    out.push_back(s);
  }
  LocalFree(w);
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  return out;
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

int main(int argc, char** argv) {
  auto args = utf8_args(argc, argv);
  if (args.size() < 2) return 2;
  const std::string& mode = args[1];
  if (mode == "args") {
    std::cout << nlohmann::json(std::vector<std::string>(args.begin() + 2, args.end())).dump();
    return 0;
  }
  if (mode == "cat") {
    static char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) std::fwrite(buf, 1, n, stdout);
    return 0;
  }
  if (mode == "exit" && args.size() > 2) {
    std::cout << "out";
    std::cerr << "err";
    return std::atoi(args[2].c_str());
  }
  if (mode == "env" && args.size() > 2) {
#ifdef _WIN32
    // The wide block holds the value as given; the narrow one is code-page text.
    int wl = MultiByteToWideChar(CP_UTF8, 0, args[2].c_str(), -1, nullptr, 0);
    std::wstring wname(static_cast<size_t>(wl), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, args[2].c_str(), -1, wname.data(), wl);
    const wchar_t* wv = _wgetenv(wname.c_str());
    if (!wv) {
      std::cout << "<unset>";
      return 0;
    }
    int l = WideCharToMultiByte(CP_UTF8, 0, wv, -1, nullptr, 0, nullptr, nullptr);
    std::string v(static_cast<size_t>(l > 0 ? l - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wv, -1, v.data(), l, nullptr, nullptr);
    std::cout << v;
#else
    const char* v = std::getenv(args[2].c_str());
    std::cout << (v ? v : "<unset>");
#endif
    return 0;
  }
  if (mode == "sleep" && args.size() > 2) {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(args[2].c_str())));
    return 0;
  }
  if (mode == "touch" && args.size() > 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::ofstream(args[2]) << "x";
    return 0;
  }
  return 2;
}
