#include "app/headless.h"

#include <cstdio>

#include "platform/gui_desktop.h"

namespace ronavi::app {

HeadlessShell::HeadlessShell(std::function<void(const std::string&)> print_line) : print_line_(std::move(print_line)) {}

int HeadlessShell::run(const std::string& url) {
  // Not the window title: a second launch must not find and show this.
  platform::arm_stop_requests("Ronavi (no window)");
  if (print_line_) {
    print_line_(url);
  } else {
    std::fputs((url + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
  platform::wait_for_stop();
  return 0;
}

void HeadlessShell::close() { platform::request_stop(); }

}  // namespace ronavi::app
