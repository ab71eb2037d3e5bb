// The feedback half of the update and feedback methods.

#include "app/update_methods.h"

#include "core/config.h"
#include "core/crashlog.h"
#include "core/diagnostics.h"
#include "core/logsetup.h"
#include "core/operators.h"
#include "platform/clock.h"

namespace ronavi::app {
namespace {

const Logger log{"ronavi.app.api"};

// Data is inserted unchanged, so a null stays null here.
Json ok(const Json& data) { return Json{{"ok", true}, {"data", data}}; }
Json err(const char* code, const std::string& message) {
  return Json{{"ok", false}, {"code", code}, {"message", message}};
}

// The contains test must come first, because indexing a const object with a missing key is not
// allowed. Missing and non-text values both become empty.
std::string str_of(const Json& payload, const char* key) {
  return payload.contains(key) && payload[key].is_string() ? payload[key].get<std::string>() : "";
}

}  // namespace

Json feedbackSend(const Json& payload, const UpdateContext& ctx) {
  Json kind = payload.contains("kind") ? payload["kind"] : Json();
  std::string what = str_of(payload, "what"), contact = str_of(payload, "contact");
  if (auto msg = feedback::validate_input(kind, what, contact)) return err("FB_VALIDATION", *msg);
  try {
    feedback::Outcome o = feedback::submit(ctx.ports, kind, what, contact, ctx.feedback);
    using K = feedback::Outcome::Kind;
    switch (o.kind) {
      case K::submitted:
        return ok(Json{{"result", "submitted"}, {"id", o.id}});
      case K::submitted_degraded:
        return ok(Json{{"result", "submitted_degraded"}, {"id", o.id}});
      case K::queued:
        return ok(Json{{"result", "queued"}, {"next_attempt_at", o.next_attempt_at}});
      case K::rejected:
        return err("FB_VALIDATION", o.detail);
      case K::retry:
        break;
    }
    return err("INTERNAL", "反馈没发出去,再试一次");
  } catch (const std::exception& e) {
    log.exception("api.feedbackSend", crashlog::format_trace(e));
    return err("INTERNAL", "反馈没发出去,再试一次");
  }
}

Json feedbackDiag(const Json& payload, const UpdateContext& ctx) {
  try {
    Json kind = payload.contains("kind") && payload["kind"].is_array() ? payload["kind"] : Json::array({"problem"});
    std::string uid = config::typed(config::load()).uid;
    Json bundle = diagnostics::collect(ctx.ports, kind);
    std::string text = diagnostics::render(bundle, ctx.ports.clock.now());
    return ok(Json{{"text", text}, {"uid_masked", uid.empty() ? Json() : Json(drcom::mask_uid(uid))}});
  } catch (const std::exception& e) {
    log.exception("api.feedbackDiag", crashlog::format_trace(e));
    return err("INTERNAL", "诊断信息没生成出来,再试一次");
  }
}

Json feedbackPendingStatus(const Json&, const UpdateContext& ctx) {
  try {
    return ok(feedback::status(ctx.ports, ctx.feedback));
  } catch (const std::exception& e) {
    log.exception("api.feedbackPendingStatus", crashlog::format_trace(e));
    return err("INTERNAL", "队列状态读不出来");
  }
}

}  // namespace ronavi::app
