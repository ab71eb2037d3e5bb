#pragma once
// Time ports. Everything that reads the wall clock or waits goes through
// these, so tests pin the time and never sleep for real.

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
};

// The process-wide real implementations.
Clock& system_clock();
Sleeper& system_sleeper();

}  // namespace ronavi::platform
