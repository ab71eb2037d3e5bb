#pragma once
// The Windows window: Microsoft Edge in app mode on the page's loopback
// address, with a profile of our own under the data directory, started in
// a kill-on-close job. Google Chrome stands in when Edge is missing.
//
// The window is the one titled "若纳 / Ronavi" (the page's title) whose
// owner is in our job or is the browser we started: a second start on the
// same profile hands its window to the browser already running and exits
// at once, so the started process ending says nothing.
//
// RONAVI_BROWSER names a browser executable to use instead of the search
// (the tests point it at a stand-in).

#include <memory>
#include <string>

#include "app/window.h"

namespace ronavi::app::win32 {

// The window factory. With neither Edge nor Chrome found it tells the user
// in a message box and returns null with the reason.
std::unique_ptr<WindowShell> make_window(std::string* why_not);

}  // namespace ronavi::app::win32
