#pragma once
// The bridge object: every call the page makes, answered as an envelope.
// Transport-free: the loopback channel (or a test) hands it method names
// and payloads, and receives its events through the event sink.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/window.h"
#include "core/wifictl.h"
#include "base/json.h"

namespace ronavi::platform {
struct Ports;
}

namespace ronavi::app {

// Receives every event: type ("login:progress", ..., "launch") and payload.
// Called from any thread; must not block.
using EventSink = std::function<void(const std::string& type, const Json& payload)>;

// Starts a named background thread that runs `body` once and is never
// waited for.
using Spawner = std::function<void(const std::string& name, std::function<void()> body)>;

// What the bridge needs besides the platform's ports.
struct ApiOptions {
  wifictl::Options wifi;  // where WiFi profile files go
  Spawner spawn;          // empty: a detached, crash-recording thread
};

class RonaviApi {
 public:
  explicit RonaviApi(const platform::Ports& ports, ApiOptions options = {});
  ~RonaviApi();
  RonaviApi(const RonaviApi&) = delete;
  RonaviApi& operator=(const RonaviApi&) = delete;

  // One page call. Always an envelope ({ok, data} or {ok, code, message
  // [, reason]}); never throws. A name that is not a page method answers
  // an INTERNAL envelope.
  Json call(const std::string& method, const Json& payload);
  // True for the page's camelCase methods only (internal names are false).
  static bool is_page_method(std::string_view method);

  void set_event_sink(EventSink sink);
  void attach_window(std::shared_ptr<WindowControl> window);
  // Pushes one event to the page (dropped when no sink is set).
  void emit(const std::string& type, const Json& payload);

  // Background work the GUI shell starts: the start-up reconciliation
  // (after its 1.5 s pause) and the task patrol loop (until `stop`).
  void startup_reconcile();
  void task_patrol_loop(const std::atomic<bool>& stop);

  // The ports this bridge runs over (the file watcher shares them).
  const platform::Ports& ports() const;
  const ApiOptions& options() const;

  struct Impl;
  // The bridge's operations (login and diagnosis flows, tests).
  Impl& impl() { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ronavi::app
