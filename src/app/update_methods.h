#pragma once
// The page's update and feedback methods: checkUpdate, startUpdate (with
// its background pipeline and update_progress events), installUpdate,
// skipUpdate, feedbackSend, feedbackDiag, feedbackPendingStatus. Each
// answers an envelope and never throws.

#include <functional>
#include <optional>
#include <string>

#include "app/window.h"
#include "core/feedback.h"
#include "core/updater.h"
#include "base/json.h"
#include "platform/ports.h"

namespace ronavi::platform {
class Clock;
}

namespace ronavi::app {

struct UpdateContext {
  explicit UpdateContext(const platform::Ports& p) : ports(p) {}
  platform::Ports ports;  // the bridge's
  // Receives update_progress events; may be empty.
  std::function<void(const std::string& type, const Json& payload)> emit;
  // The GUI's window; null when none is attached (no update check then).
  WindowControl* window = nullptr;
  // Someone looks at the window (shown, not minimised, session not
  // locked); empty: the toasts' test, notify::gui_window_present.
  std::function<bool()> window_present;
  // Options of the updater and the queue (tests); empty members take the program's own.
  updater::Options updater;
  feedback::Options feedback;
  // Run the pipeline on the calling thread before startUpdate answers.
  bool pipeline_inline = false;
};

Json checkUpdate(const Json& payload, const UpdateContext& ctx);
Json startUpdate(const Json& payload, const UpdateContext& ctx);
Json installUpdate(const Json& payload, const UpdateContext& ctx);
Json skipUpdate(const Json& payload, const UpdateContext& ctx);
Json feedbackSend(const Json& payload, const UpdateContext& ctx);
Json feedbackDiag(const Json& payload, const UpdateContext& ctx);
Json feedbackPendingStatus(const Json& payload, const UpdateContext& ctx);

// The envelope of one of the seven methods; nullopt for any other name.
std::optional<Json> call_update_feedback(const std::string& method, const Json& payload, const UpdateContext& ctx);

// The update pipeline (download, verify, pointer) with its events; what
// startUpdate runs on its thread. Exposed for tests.
void _update_pipeline(const Json& manifest, const std::string& ver, const UpdateContext& ctx);
// True while a pipeline runs (tests).
bool update_pipeline_running();

}  // namespace ronavi::app
