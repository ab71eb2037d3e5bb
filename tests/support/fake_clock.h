#pragma once
// Clock and sleeper doubles: the sleeper advances the clock and records
// each wait, so tests never sleep for real.

#include <vector>

#include "base/timeutil.h"
#include "platform/clock.h"

namespace ronavi::test {

// Unix seconds of a local wall-clock time, as the code under test reads it.
inline double local_at(int y, int mo, int d, int h, int mi = 0, int s = 0) {
  timeutil::LocalTime lt;
  lt.year = y;
  lt.month = mo;
  lt.day = d;
  lt.hour = h;
  lt.minute = mi;
  lt.second = s;
  return timeutil::from_local(lt);
}

class FakeClock : public platform::Clock {
 public:
  explicit FakeClock(double now = 1790000000.0) : now_(now) {}
  double now() const override { return now_; }
  double monotonic() const override { return mono_; }
  void set(double t) { now_ = t; }
  void advance(double s) {
    now_ += s;
    mono_ += s;
  }

 private:
  double now_;
  double mono_ = 1000.0;
};

class FakeSleeper : public platform::Sleeper {
 public:
  explicit FakeSleeper(FakeClock* clock = nullptr) : clock_(clock) {}
  void sleep(double seconds) override {
    sleeps.push_back(seconds);
    if (clock_ && seconds > 0) clock_->advance(seconds);
  }
  double total() const {
    double t = 0;
    for (double s : sleeps) t += s;
    return t;
  }
  std::vector<double> sleeps;

 private:
  FakeClock* clock_;
};

}  // namespace ronavi::test
