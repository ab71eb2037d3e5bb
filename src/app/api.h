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
#include "core/util/json.h"

namespace ronavi::app {

// Receives every event: type ("login:progress", ..., "launch") and payload.
// Called from any thread; must not block.
using EventSink = std::function<void(const std::string& type, const Json& payload)>;

class RonaviApi {
 public:
  RonaviApi();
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
  void _emit(const std::string& type, const Json& payload);

  // Background work the GUI shell starts: the start-up reconciliation
  // (after its 1.5 s pause) and the task patrol loop (until `stop`).
  void startup_reconcile();
  void task_patrol_loop(const std::atomic<bool>& stop);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ronavi::app
