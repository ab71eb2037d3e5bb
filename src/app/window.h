#pragma once
// The window the GUI process shows its page in, as the rest of the GUI sees
// it. Implementations: the GTK/WebKit window (Linux), the app-mode browser
// window (Windows) and the headless stand-in of `--no-window`.

#include <functional>
#include <memory>
#include <string>

namespace ronavi::app {

// What the bridge may ask of the window. Every method may be called from
// any thread; implementations marshal to their UI thread.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual void minimize() = 0;
  // Ends the window; run() then returns.
  virtual void close() = 0;
  // Restores and raises the window (a second launch).
  virtual void present() = 0;
  // Shown on screen and not minimised (toast presence, update gate).
  virtual bool visible() const = 0;
};

class WindowShell : public WindowControl {
 public:
  // Opens the window on `url` (the page's address with the token in its
  // fragment) and runs the event loop until the window is gone. Returns 0
  // on a normal close. Called once, on the main thread.
  virtual int run(const std::string& url) = 0;
};

// Makes the platform's window shell; null (with `why_not`) when this
// machine cannot show one (no display, no browser).
using WindowFactory = std::function<std::unique_ptr<WindowShell>(std::string* why_not)>;

}  // namespace ronavi::app
