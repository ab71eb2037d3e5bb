#pragma once
// The resident watcher behind `ronavi --watch`: it turns network and resume
// events into keep-online passes, each run as a child process. Events are
// debounced (a pass starts once they have been quiet for QUIET_S, at most
// MAX_WAIT_S after the first), one pass runs at a time, and events during
// a pass cause one more pass after it, never a queue.

#include <functional>
#include <optional>
#include <string>

#include "base/json.h"

namespace ronavi::platform {
struct Ports;
}

namespace ronavi::watch {

inline constexpr double QUIET_S = 1.0;
inline constexpr double MAX_WAIT_S = 2.0;

enum class PassKind { network, wake };

// The pending/running bookkeeping, on the monotonic clock.
class Debouncer {
 public:
  void on_network(double now);
  void on_resume(double now);
  void on_pass_end(double now);
  // When the pending pass may start; nullopt when none is pending.
  std::optional<double> due_at() const;
  bool running() const { return running_; }
  // The pending pass when it is due and none is running; it is then running.
  std::optional<PassKind> take(double now);

 private:
  void event(double now);
  bool pending_ = false, wake_ = false, running_ = false;
  double first_ = 0, last_ = 0;
};

struct Event {
  enum Kind {
    timeout,     // the wait ran out
    network,     // a link came up, an address or a default route was added
    resume,      // the machine resumed from sleep
    pass_ended,  // the running pass's process ended
    stop,        // SIGTERM or SIGINT
  } kind = timeout;
};

// What the loop needs from the system.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // The next event; `timeout_s` < 0 waits without limit.
  virtual Event wait(double timeout_s) = 0;
  // Starts `ronavi --ensure --trigger <trigger>`; false when it cannot.
  virtual bool start_pass(const std::string& trigger) = 0;
};

// Runs until a stop event over `events`, reading the configuration with
// `load_config` on each event; returns the exit status (0).
int run(const platform::Ports& ports, EventSource& events, const std::function<Json()>& load_config);

// `ronavi --watch` on this platform: run() over the system's events
// (Linux: netlink and logind). Returns the exit status.
int run_system(const platform::Ports& ports, const std::function<Json()>& load_config);

}  // namespace ronavi::watch
