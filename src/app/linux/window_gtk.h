#pragma once
// The Linux window: a frameless GTK 3 window holding a WebKitGTK view on the
// page's loopback address. Linked into the `ronavi` executable only, so the
// tests never need GTK.

#include <memory>
#include <string>

#include "app/window.h"

namespace ronavi::app::linux_gtk {

// The window factory: null, with the reason in Chinese, when no display
// can be reached ($DISPLAY and $WAYLAND_DISPLAY unset, or GTK cannot open
// it). Call on the main thread; the window then runs on that thread.
std::unique_ptr<WindowShell> make_window(std::string* why_not);

}  // namespace ronavi::app::linux_gtk
