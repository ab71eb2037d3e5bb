#pragma once
// Opens the GTK window module (ronavi-window.so beside the executable, in
// the build tree as in the installed layout) and makes the window. Only the
// GUI pays for GTK and WebKit: the other modes never load them, and they
// run where those libraries are not installed.

#include <memory>
#include <string>

#include "app/window.h"

namespace ronavi::app::linux_gtk {

// The window factory: null with the reason (in Chinese) when the module is
// missing or cannot be loaded, or when no display can be reached.
std::unique_ptr<WindowShell> load_window(std::string* why_not);

}  // namespace ronavi::app::linux_gtk
