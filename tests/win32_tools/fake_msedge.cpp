// Stand-in for msedge.exe in the Windows window tests: records its
// arguments (one per line, UTF-8, appended to the file named by
// RONAVI_FAKE_BROWSER_LOG), then shows a window titled as the page would
// make Edge's app window ("若纳 / Ronavi", or RONAVI_FAKE_BROWSER_TITLE)
// until it is closed. "closed" is recorded when WM_CLOSE arrives.

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

std::wstring env(const wchar_t* name) {
  wchar_t buf[2048];
  DWORD n = GetEnvironmentVariableW(name, buf, 2048);
  return n > 0 && n < 2048 ? std::wstring(buf, n) : L"";
}

std::string utf8(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

void record(const std::string& line) {
  std::wstring path = env(L"RONAVI_FAKE_BROWSER_LOG");
  if (path.empty()) return;
  if (FILE* f = _wfopen(path.c_str(), L"ab")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fputc('\n', f);
    std::fclose(f);
  }
}

LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CLOSE) {
    record("closed");
    DestroyWindow(w);
    return 0;
  }
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

}  // namespace

int WINAPI WinMain(HINSTANCE inst, HINSTANCE, LPSTR, int) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  record("started pid=" + std::to_string(GetCurrentProcessId()));
  for (int i = 1; argv && i < argc; ++i) record("arg " + utf8(argv[i]));
  if (argv) LocalFree(argv);

  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = inst;
  wc.lpszClassName = L"RonaviFakeBrowser";
  RegisterClassW(&wc);
  std::wstring title = env(L"RONAVI_FAKE_BROWSER_TITLE");
  if (title.empty()) title = L"若纳 / Ronavi";
  HWND w = CreateWindowExW(0, wc.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 560,
                           640, nullptr, nullptr, inst, nullptr);
  if (!w) {
    record("no window err=" + std::to_string(GetLastError()));
    return 2;
  }
  ShowWindow(w, SW_SHOWNORMAL);
  record("window");
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  return 0;
}
