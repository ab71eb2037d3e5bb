#pragma once
// Desktop notice port: three delivery channels tried in a fixed order by
// notify::send, and the presence check of the GUI window. Backends never log;
// they describe what happened and the core writes the log lines.
//
// Windows: WinRT toast in-process, the same toast through powershell, a tray
// balloon. Linux: org.freedesktop.Notifications over D-Bus, notify-send, and
// nothing (the core's warning line in the engineering log is the last resort).

#include <optional>
#include <string>

namespace ronavi::platform {

struct ToastRequest {
  std::string title;       // plain text
  std::string message;     // plain text
  std::string launch;      // plain launch URI, e.g. "ronavi://v-status"
  bool clickable = false;  // the URL protocol is registered: offer the click
  std::string document;    // the escaped toast XML (one line, pure ASCII)
};

enum class PrimaryOutcome {
  delivered,  // shown and not refused within the wait
  rejected,   // the notification service refused it
  broken,     // the channel failed before or during the hand-over
};

struct PrimaryResult {
  PrimaryOutcome outcome = PrimaryOutcome::broken;
  std::string error;                   // for broken: what failed
  std::optional<std::string> setting;  // the platform's notification setting, when it was read
};

struct FallbackResult {
  enum Kind { ok, failed, error } kind = error;
  int exit_code = -1;  // failed: the child's exit code
  std::string detail;  // failed: the child's standard error; error: what went wrong
};

struct LastResortResult {
  enum Kind {
    shown,        // the notice reached the user
    host_window,  // the owner window for the tray icon could not be made
    icon,         // the tray icon could not be added
    error,        // anything else (detail says what)
    none,         // this platform has no last-resort channel
  } kind = none;
  std::string detail;
};

// Names of the first two channels for log lines ("WinRT"/"powershell" on
// Windows, "D-Bus"/"notify-send" on Linux).
struct ToastChannels {
  std::string primary;
  std::string fallback;
};

class Toaster {
 public:
  virtual ~Toaster() = default;
  // This platform's channel names; defined by the backend.
  virtual ToastChannels channels() const;
  // In-process notification API. Blocks at most about half a second after the
  // hand-over while it watches for a refusal. Any thread; never throws.
  virtual PrimaryResult primary(const ToastRequest& req) = 0;
  // The out-of-process route (a child with a 10-second limit). Never throws.
  virtual FallbackResult fallback(const ToastRequest& req) = 0;
  // The channel that does not go through the notification service at all.
  // May block for the balloon's dwell. Never throws.
  virtual LastResortResult last_resort(const std::string& title, const std::string& message) = 0;
  // True when the GUI window is shown, not minimised, and the session is not
  // locked; false otherwise and whenever that cannot be told.
  virtual bool window_present() = 0;
};

// The backend of this platform (process-wide, thread-safe).
Toaster& system_toaster();

}  // namespace ronavi::platform
