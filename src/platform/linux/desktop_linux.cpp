// The default browser through xdg-open, started detached with an argument
// list (no shell), so the address is never read as shell text.

#include "platform/desktop.h"
#include "platform/process.h"

namespace ronavi::platform {
namespace {

class XdgDesktop : public Desktop {
 public:
  bool open_url(const std::string& url) override {
    if (!browser_url(url)) return false;
    try {
      return system_process_runner().spawn_detached({"xdg-open", url});
    } catch (...) {
      return false;
    }
  }
};

}  // namespace

Desktop& system_desktop() {
  static XdgDesktop d;
  return d;
}

}  // namespace ronavi::platform
