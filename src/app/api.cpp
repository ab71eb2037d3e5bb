#include "app/api.h"

// Placeholder until the bridge's methods land: every call answers INTERNAL.
namespace ronavi::app {

struct RonaviApi::Impl {
  EventSink sink;
  std::shared_ptr<WindowControl> window;
};

RonaviApi::RonaviApi() : impl_(std::make_unique<Impl>()) {}
RonaviApi::~RonaviApi() = default;

Json RonaviApi::call(const std::string&, const Json&) {
  Json e = Json::object();
  e["ok"] = false;
  e["code"] = "INTERNAL";
  e["message"] = "这个功能还没做好";
  return e;
}

bool RonaviApi::is_page_method(std::string_view) { return false; }
void RonaviApi::set_event_sink(EventSink sink) { impl_->sink = std::move(sink); }
void RonaviApi::attach_window(std::shared_ptr<WindowControl> window) { impl_->window = std::move(window); }
void RonaviApi::_emit(const std::string& type, const Json& payload) {
  if (impl_->sink) impl_->sink(type, payload);
}
void RonaviApi::startup_reconcile() {}
void RonaviApi::task_patrol_loop(const std::atomic<bool>&) {}

}  // namespace ronavi::app
