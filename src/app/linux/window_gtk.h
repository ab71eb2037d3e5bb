#pragma once
// The Linux window: a frameless GTK 3 window holding a WebKitGTK view on the
// page's loopback address. Built as the module ronavi-window.so, which the
// program loads only to open its window (see window_loader.h).

#include <string>

#include "app/window.h"

// The module's entry: the window, or null with the reason in Chinese when
// no display can be reached ($DISPLAY and $WAYLAND_DISPLAY unset, or GTK
// cannot open it). Call on the main thread; the window then runs on that
// thread. The caller owns the result.
extern "C" __attribute__((visibility("default"))) ronavi::app::WindowShell* ronavi_gtk_window_v1(std::string* why_not);
