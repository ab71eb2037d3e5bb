#pragma once
// The window shell of `ronavi --no-window`: no window at all. run() prints
// the page's URL on one line of standard output and serves until the page
// calls winClose or the process is asked to stop (SIGINT/SIGTERM; on
// Windows console Ctrl+C or a close message).

#include <functional>
#include <string>

#include "app/window.h"

namespace ronavi::app {

class HeadlessShell : public WindowShell {
 public:
  // `print_line` receives the URL line (default: standard output, flushed).
  explicit HeadlessShell(std::function<void(const std::string&)> print_line = {});
  int run(const std::string& url) override;
  void minimize() override {}
  void close() override;
  void present() override {}
  bool visible() const override { return false; }

 private:
  std::function<void(const std::string&)> print_line_;
};

}  // namespace ronavi::app
