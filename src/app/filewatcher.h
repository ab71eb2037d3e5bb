#pragma once
// Polls the configuration, the run state, today's day log and the deep-link
// hand-off every 2 s and turns their changes into page events.

#include <memory>

namespace ronavi::app {

class RonaviApi;

inline constexpr double WATCH_INTERVAL = 2.0;
inline constexpr double PENDING_VIEW_TTL = 120.0;
inline constexpr double FEEDBACK_PUMP_GAP_S = 300.0;
inline constexpr double FEEDBACK_PUMP_DELAY_S = 0.5;
inline constexpr const char* PENDING_VIEW_NAME = "pending_view.json";

class FileWatcher {
 public:
  // Uses the bridge's clock and WiFi port; events go through api.emit.
  explicit FileWatcher(RonaviApi& api);
  ~FileWatcher();  // stops
  // Starts the thread "ronavi-filewatcher"; stop() joins it.
  void start();
  void stop();

  // Records what exists now, so nothing already there is replayed (start()
  // does this first).
  void prime();
  // One pass of the four checks (the thread makes one every WATCH_INTERVAL).
  void poll_once();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Delivers queued feedback once the network is back: the watcher calls it
// (at most every FEEDBACK_PUMP_GAP_S) when the run state turns logged in.
// A no-op until the feedback queue is built; it then starts the pump in a
// thread "ronavi-fb-pump" after FEEDBACK_PUMP_DELAY_S.
void pump_feedback_on_reconnect(RonaviApi& api);

}  // namespace ronavi::app
