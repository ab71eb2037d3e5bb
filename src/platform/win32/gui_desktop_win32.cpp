#include <windows.h>

#include <atomic>

#include "platform/gui_desktop.h"
#include "base/win32/wstr.h"

namespace ronavi::platform {
namespace {

HANDLE stop_event() {
  static HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return ev;
}

BOOL WINAPI on_console(DWORD kind) {
  SetEvent(stop_event());
  // For a console close, log-off or shut-down Windows ends the process as
  // soon as this returns: give the main thread a moment to clean up.
  if (kind == CTRL_CLOSE_EVENT || kind == CTRL_LOGOFF_EVENT || kind == CTRL_SHUTDOWN_EVENT) Sleep(3000);
  return TRUE;
}

LRESULT CALLBACK hidden_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CLOSE:
    case WM_ENDSESSION:
      SetEvent(stop_event());
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

}  // namespace

ActivateResult activate_window(const std::string& title, std::string* error) {
  HWND hwnd = FindWindowW(nullptr, wstr::widen(title).c_str());
  if (hwnd == nullptr) return ActivateResult::not_found;
  if (IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
  if (!SetForegroundWindow(hwnd)) {
    if (error) *error = "SetForegroundWindow err=" + std::to_string(GetLastError());
    return ActivateResult::foreground_refused;
  }
  return ActivateResult::activated;
}

void show_error_message(const std::string& text, const std::string& caption) {
  MessageBoxW(nullptr, wstr::widen(text).c_str(), wstr::widen(caption).c_str(), MB_ICONERROR | MB_OK);
}

void arm_stop_requests(const std::string& hidden_window_title) {
  stop_event();
  SetConsoleCtrlHandler(on_console, TRUE);
  // A hidden top-level window, so that a polite "close this program"
  // (taskkill without /F, the end of the session) reaches us.
  WNDCLASSW wc{};
  wc.lpfnWndProc = hidden_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"RonaviHeadless";
  RegisterClassW(&wc);
  CreateWindowExW(0, wc.lpszClassName, wstr::widen(hidden_window_title).c_str(), WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                  nullptr, wc.hInstance, nullptr);
}

void wait_for_stop() {
  HANDLE ev = stop_event();
  for (;;) {
    DWORD r = MsgWaitForMultipleObjects(1, &ev, FALSE, INFINITE, QS_ALLINPUT);
    if (r == WAIT_OBJECT_0) return;
    if (r != WAIT_OBJECT_0 + 1) {
      WaitForSingleObject(ev, INFINITE);
      return;
    }
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
}

void request_stop() { SetEvent(stop_event()); }

}  // namespace ronavi::platform
