/*
 * Implements the two time ports on the standard library and hands out one shared object of each.
 */
#include "platform/clock.h"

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
