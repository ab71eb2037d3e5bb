#pragma once
// The GUI window's published state, the Linux stand-in for finding the
// window by its title: the GUI writes it whenever its window is shown,
// hidden, minimised or restored, and removes it when it closes; the notice
// code reads it to hold back failure toasts while the user is looking.
//
// File: $XDG_RUNTIME_DIR/ronavi/gui-window.json (per user, cleared at
// logout; no XDG_RUNTIME_DIR: no window is ever taken as present), one JSON
// object, replaced in one rename:
//   {"pid": <GUI process id>, "start": "<field 22 of /proc/<pid>/stat>",
//    "shown": true|false, "minimized": true|false}
// It counts only when owned by this user and when the process with that pid
// and start time still runs (a crashed GUI leaves a stale file behind).

#include <string>

namespace ronavi::platform::linux_desktop {

// "" when XDG_RUNTIME_DIR is not set.
std::string window_state_path();
// Writes the state for this process. False on failure.
bool publish_window_state(bool shown, bool minimized);
void clear_window_state();
// The reader: a live GUI with a shown, not minimised window.
bool window_state_shown();

}  // namespace ronavi::platform::linux_desktop
