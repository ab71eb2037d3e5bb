#pragma once
// Time ports. Everything that reads the wall clock or waits goes through
// these, so tests pin the time and never sleep for real.

#include <atomic>

namespace ronavi::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time as Unix seconds (with fraction). Any thread.
  virtual double now() const = 0;
  // Seconds on a steady clock with an arbitrary origin; never goes back.
  virtual double monotonic() const = 0;
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Blocks the calling thread for about `seconds` (<= 0: returns at once).
  virtual void sleep(double seconds) = 0;
  // Like sleep, but returns soon after `stop` turns true. The default (for
  // doubles) sleeps the whole time unless `stop` is already set.
  virtual void sleep_unless(double seconds, const std::atomic<bool>& stop) {
    if (!stop) sleep(seconds);
  }
};

// The process-wide real implementations.
Clock& system_clock();
Sleeper& system_sleeper();

}  // namespace ronavi::platform
