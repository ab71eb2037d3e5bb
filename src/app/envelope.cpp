#include "app/envelope.h"

#include "core/drcom.h"
#include "core/logsetup.h"
#include "core/loginretry.h"
#include "core/operators.h"

namespace ronavi::app::envelope {
namespace {
const Logger LOG{"ronavi.app.envelope"};
}

Json ok(const Json& data) {
  Json e = Json::object();
  e["ok"] = true;
  e["data"] = data.is_null() ? Json::object() : data;
  return e;
}

Json err(std::string_view code, std::string_view message, std::string_view reason) {
  Json e = Json::object();
  e["ok"] = false;
  e["code"] = std::string(code);
  e["message"] = std::string(message);
  if (!reason.empty()) e["reason"] = std::string(reason);
  return e;
}

std::string restore_suffix(bool restored) {
  return restored ? ";已用旧密码把网接回来了,改对再点一次" : ";网先断着,输对马上通";
}

Json rejection_envelope(std::string_view msg, std::optional<long long> waitsec, std::string_view fallback,
                        std::string_view suffix) {
  std::optional<std::string> kind = drcom::classify_rejection(msg, waitsec);
  LOG.warning("reject: kind=" + kind.value_or("None") + " waitsec=" +
              (waitsec ? std::to_string(*waitsec) : std::string("None")) + " msg=" + drcom::scrub_uids(msg));
  if (kind == drcom::THROTTLED) {
    std::string m = "校园网侧让等 " + std::to_string(loginretry::throttle_wait(waitsec)) + " 秒再试";
    return err(AUTH_REJECTED, m + std::string(suffix), drcom::THROTTLED);
  }
  std::string text = drcom::rejection_text(kind, msg.empty() ? fallback : msg);
  return err(AUTH_REJECTED, text + std::string(suffix), kind.value_or(""));
}

}  // namespace ronavi::app::envelope
