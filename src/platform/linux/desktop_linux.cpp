// The default browser through xdg-open, with an argument list (no shell),
// so the address is never read as shell text.

#include "platform/desktop.h"
#include "platform/linux/spawn_linux.h"

namespace ronavi::platform {
namespace {

// xdg-open says within moments when it cannot open an address; one still
// running after this long has started a browser that it stays with.
constexpr double kOpenerVerdictS = 3;

class XdgDesktop : public Desktop {
 public:
  bool open_url(const std::string& url) override {
    if (!browser_url(url)) return false;
    try {
      auto r = linux_impl::start_and_watch({"xdg-open", url}, true, kOpenerVerdictS);
      if (r.start.status != DetachedStart::Status::started) return false;
      return !r.ended || r.exit_code == 0;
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
