#include "platform/clock.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace ronavi::platform {
namespace {

class SystemClock final : public Clock {
 public:
  double now() const override {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }
  double monotonic() const override {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  }
};

class SystemSleeper final : public Sleeper {
 public:
  // A relative sleep: libfaketime and similar tools accept it.
  void sleep(double seconds) override {
    if (seconds <= 0) return;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
  // In short slices, so a stop is seen within a quarter second.
  void sleep_unless(double seconds, const std::atomic<bool>& stop) override {
    constexpr double SLICE_S = 0.25;
    while (seconds > 0 && !stop) {
      double d = std::min(seconds, SLICE_S);
      sleep(d);
      seconds -= d;
    }
  }
};

}  // namespace

Clock& system_clock() {
  // Built on the first call; C++ makes this initialisation safe when several threads arrive
  // together. The sleeper below works the same way.
  static SystemClock c;
  return c;
}

Sleeper& system_sleeper() {
  static SystemSleeper s;
  return s;
}

}  // namespace ronavi::platform
