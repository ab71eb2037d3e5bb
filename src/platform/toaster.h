#pragma once
// Desktop notice port: shows a notice through this platform's own chain of
// delivery channels and tells whether the GUI window is in front of the user.
// Backends never log; the delivery record says what each channel did and the
// core writes the log lines from it.
//
// Windows: a toast from the desktop's notification service in-process, the
// same toast through powershell, then a tray balloon. Linux:
// org.freedesktop.Notifications on the session bus, notify-send, and nothing
// more (the core's line in the engineering log is the last resort).

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace ronavi::platform {

struct Notice {
  std::string title;       // plain text
  std::string message;     // plain text
  std::string launch;      // what a click opens, e.g. "ronavi://v-status"
  bool clickable = false;  // the launch URI has its handler registered: offer the click
};

// The kinds of channel a backend walks.
enum class Channel {
  service,  // the desktop's notification service, called in-process
  helper,   // the same notice handed to a helper program
  balloon,  // a balloon from a temporary tray icon, past the notification service
};

enum class Outcome {
  shown,        // on screen; for the service: taken and not refused within its wait
  unanswered,   // the service took the call but did not answer in time; counted as shown
  handed_over,  // the helper took it and exited cleanly; display not confirmed
  refused,      // the service answered and refused it
  exited,       // the helper exited with `exit_code`; detail: its error output
  failed,       // the channel could not be used or broke on the way (detail says what)
  no_window,    // the balloon's owner window could not be made
  no_icon,      // the tray icon could not be added
};

// The outcomes that end the walk: the notice was shown or taken over.
inline bool carried(Outcome o) { return o == Outcome::shown || o == Outcome::unanswered || o == Outcome::handed_over; }

struct Attempt {
  Channel channel = Channel::service;
  std::string via;  // how log lines name the carrier ("D-Bus", "notify-send", "WinRT", "powershell", "tray")
  Outcome outcome = Outcome::failed;
  std::string detail;
  int exit_code = -1;  // exited: the helper's exit code
};

struct Delivery {
  // The channel that showed the notice or took it over; none when none did.
  std::optional<Channel> delivered_by;
  std::vector<Attempt> attempts;  // each channel tried, in order
  // The desktop's setting that holds this program's notices back, by the
  // platform's own name for it, when it was read and says so.
  std::optional<std::string> disabled_by;

  // Runs one channel's step (returning its Attempt) and records it; an
  // exception is a failed attempt with its message. Gives the outcome.
  template <class Step>
  Outcome attempt(Channel channel, const char* via, Step&& step) {
    Attempt a{channel, via, Outcome::failed, "", -1};
    try {
      a = step();
    } catch (const std::exception& e) {
      a.detail = e.what();
    }
    attempts.push_back(a);
    if (carried(a.outcome)) delivered_by = channel;
    return a.outcome;
  }
};

class Toaster {
 public:
  virtual ~Toaster() = default;
  // Walks the chain until a channel shows the notice or takes it over. The
  // service step blocks at most about half a second after the hand-over while
  // it watches for a refusal (a slow server: its call's 2 seconds), a helper
  // at most 10 seconds, a balloon for its dwell. Any thread; never throws.
  virtual Delivery show(const Notice& notice) = 0;
  // True when the GUI window is shown, not minimised, and the session is not
  // locked; false otherwise and whenever that cannot be told.
  virtual bool window_present() = 0;
};

// The backend of this platform (process-wide, thread-safe).
Toaster& system_toaster();

}  // namespace ronavi::platform
