#pragma once
// Desktop pieces of the GUI process's start: bringing the running window
// forward for a second launch, the missing-front-end message, and the stop
// requests of a window-less GUI process.

#include <functional>
#include <string>

namespace ronavi::platform {

enum class ActivateResult {
  not_found,           // no window with that title (Linux: never looked up)
  activated,           // restored if minimised and brought to the front
  foreground_refused,  // found, but the system only flashed its taskbar button
  failed,              // `error` says why
};
// Windows: FindWindowW(no class, exact title), IsIconic -> ShowWindow(9),
// SetForegroundWindow. Linux: the running GUI brings itself forward when
// it picks up the hand-off, so this returns not_found.
ActivateResult activate_window(const std::string& title, std::string* error);

// An error dialog without owner (Windows: MessageBoxW with the error icon
// and an OK button); Linux: one line on standard error. Failures ignored.
void show_error_message(const std::string& text, const std::string& caption);

// Stop requests of a window-less GUI process: SIGINT/SIGTERM on Linux;
// console Ctrl+C/Ctrl+Break/close, and WM_CLOSE or the end of the session
// sent to a hidden top-level window of this title, on Windows.
// arm_stop_requests() installs the handlers (main thread); wait_for_stop()
// blocks on that thread until a request came or request_stop() was called
// (any thread).
void arm_stop_requests(const std::string& hidden_window_title);
void wait_for_stop();
void request_stop();

}  // namespace ronavi::platform
