// The watcher's loop over a scripted event source and a fake clock: the
// quiet period, the cap on waiting, one pass at a time plus at most one
// more, the switches read on each event.

#include "core/watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "support/fake_clock.h"
#include "support/test_ports.h"

namespace ronavi {
namespace {

using watch::Event;

// Events at fixed times (seconds after the double was made); a started
// pass ends `pass_s` later. When the script is used up and nothing is
// pending, the watcher is stopped.
class ScriptedEvents : public watch::EventSource {
 public:
  explicit ScriptedEvents(test::FakeClock& clock) : clock_(clock), base_(clock.monotonic()) {}
  double now() const { return clock_.monotonic() - base_; }
  void at(double t, Event::Kind k) {
    script_.push_back({base_ + t, k});
    std::stable_sort(script_.begin(), script_.end(), [](auto& a, auto& b) { return a.first < b.first; });
  }
  Event wait(double timeout_s) override {
    double now = clock_.monotonic();
    if (script_.empty()) {
      // Quiet from here on: a pending pass still starts, then the stop.
      if (timeout_s < 0) return Event{Event::stop};
      clock_.advance(timeout_s);
      return Event{Event::timeout};
    }
    auto [t, k] = script_.front();
    if (timeout_s >= 0 && now + timeout_s < t) {
      clock_.advance(timeout_s);
      return Event{Event::timeout};
    }
    if (t > now) clock_.advance(t - now);
    script_.erase(script_.begin());
    return Event{k};
  }
  bool start_pass(const std::string& trigger) override {
    EXPECT_FALSE(running_) << "a second pass while one runs, at " << now();
    running_ = true;
    passes.push_back({now(), trigger});
    at(now() + pass_s, Event::pass_ended);
    return true;
  }
  void ended() { running_ = false; }

  std::vector<std::pair<double, std::string>> passes;  // (start, trigger)
  double pass_s = 0.5;

 private:
  test::FakeClock& clock_;
  double base_;
  std::vector<std::pair<double, Event::Kind>> script_;
  bool running_ = false;
};

// Marks the double's pass as over when the loop hears of it.
class Watched : public watch::EventSource {
 public:
  explicit Watched(ScriptedEvents& inner) : inner_(inner) {}
  Event wait(double t) override {
    Event e = inner_.wait(t);
    if (e.kind == Event::pass_ended) inner_.ended();
    return e;
  }
  bool start_pass(const std::string& trigger) override { return inner_.start_pass(trigger); }

 private:
  ScriptedEvents& inner_;
};

class Watch : public ::testing::Test {
 protected:
  Watch() : events(clock), watched(events) {}
  int run() { return watch::run(ports, *source, load_config); }

  test::TestPorts ports;
  test::FakeClock& clock = ports.clock;
  ScriptedEvents events;
  Watched watched;
  watch::EventSource* source = &watched;
  std::function<Json()> load_config = [this] {
    ++loads;
    return cfg;
  };
  Json cfg = Json{{"master", true}, {"wake_login", false}};
  int loads = 0;
};

TEST_F(Watch, OneEventRunsOnePassAfterTheQuietPeriod) {
  events.at(3.0, Event::network);
  EXPECT_EQ(run(), 0);
  ASSERT_EQ(events.passes.size(), 1u);
  EXPECT_DOUBLE_EQ(events.passes[0].first, 4.0);
  EXPECT_EQ(events.passes[0].second, "network");
}

TEST_F(Watch, QuietPeriodRestartsButTheWaitIsCapped) {
  struct Row {
    std::vector<double> at;
    double first_pass;
  } rows[] = {
      {{0, 0.5}, 1.5},            // quiet after the second event
      {{0, 0.6, 1.2, 1.8}, 2.0},  // never quiet: the cap
  };
  for (const auto& r : rows) {
    ScriptedEvents e(clock);
    Watched w(e);
    source = &w;
    for (double t : r.at) e.at(t, Event::network);
    run();
    ASSERT_FALSE(e.passes.empty());
    EXPECT_DOUBLE_EQ(e.passes[0].first, r.first_pass);
  }
}

TEST_F(Watch, AFlappingLinkCostsAFewPassesNeverTwoAtOnce) {
  // Ten flaps in five seconds: link down and up, an event every 0.25 s.
  for (int i = 0; i < 20; ++i) events.at(i * 0.25, Event::network);
  events.pass_s = 0.8;
  run();
  EXPECT_GE(events.passes.size(), 2u);
  EXPECT_LE(events.passes.size(), 4u);
  // The last pass comes after the last event.
  EXPECT_GT(events.passes.back().first, 19 * 0.25);
}

TEST_F(Watch, EventsDuringAPassCauseExactlyOneMore) {
  events.pass_s = 3.0;
  events.at(0, Event::network);  // pass at 1.0, until 4.0
  for (double t : {1.5, 2.0, 2.5, 3.0}) events.at(t, Event::network);
  run();
  ASSERT_EQ(events.passes.size(), 2u);
  EXPECT_DOUBLE_EQ(events.passes[1].first, 4.0);  // their quiet period ended during the pass
}

TEST_F(Watch, ResumeRunsTheWakePassOnlyWhenItIsOn) {
  events.at(0, Event::resume);
  run();
  cfg["wake_login"] = true;
  events.at(events.now() + 10, Event::resume);
  events.at(events.now() + 10.2, Event::network);  // the links return after the resume
  run();
  ASSERT_EQ(events.passes.size(), 2u);
  EXPECT_EQ(events.passes[0].second, "network");
  EXPECT_EQ(events.passes[1].second, "wake");  // covers the network's return too
}

TEST_F(Watch, MasterOffIgnoresEventsAndTheSwitchIsReadEachTime) {
  cfg["master"] = false;
  events.at(0, Event::network);
  events.at(5, Event::resume);
  run();
  EXPECT_TRUE(events.passes.empty());
  EXPECT_EQ(loads, 2);
  cfg["master"] = true;
  events.at(events.now() + 1, Event::network);
  run();
  EXPECT_EQ(events.passes.size(), 1u);
}

TEST_F(Watch, StopEndsAtOnceWithStatusZero) {
  events.at(0, Event::network);
  events.at(0.2, Event::stop);
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(events.passes.empty());
}

}  // namespace
}  // namespace ronavi
