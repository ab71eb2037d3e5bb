#include "core/loginretry.h"

#include <algorithm>

#include "core/config.h"

namespace ronavi::loginretry {
RetryBudget retry_budget(const Json& cfg) {
  const config::Config c = config::typed(cfg);
  return {std::max(1, c.login_retries), c.retry_seconds};
}

Json RetryOutcome::to_json() const {
  Json j = Json::object();
  j["verdict"] = verdict.to_json();
  j["attempts"] = attempts;
  return j;
}

int throttle_wait(std::optional<long long> waitsec) {
  if (!waitsec || *waitsec == 0) return drcom::WAITSEC_CAP;
  // Clamped before narrowing to int, so a huge value cannot overflow; a negative one such as -5
  // becomes 1.
  return static_cast<int>(std::clamp<long long>(*waitsec, 1, drcom::WAITSEC_CAP));
}

bool is_throttled(const drcom::LoginResult& verdict, bool include_unreachable) {
  bool candidate = verdict.result == drcom::Verdict::rejected ||
                   (include_unreachable && verdict.result == drcom::Verdict::unreachable);
  return candidate && drcom::classify_rejection(verdict.msg, verdict.waitsec, verdict.payload) == drcom::THROTTLED;
}

RetryOutcome login_retry_loop(platform::Sleeper& sleeper, const LoginAction& do_login, int budget, double interval,
                              const RetryHooks& hooks) {
  budget = std::max(budget, 1);
  RetryOutcome out;
  for (int attempt = 1; attempt <= budget; ++attempt) {
    if (attempt > 1 && hooks.stop && hooks.stop()) break;
    if (hooks.on_attempt) hooks.on_attempt(attempt, budget);
    out.verdict = do_login();
    out.attempts = attempt;
    if (out.verdict.ok()) break;
    bool rejected = out.verdict.result == drcom::Verdict::rejected;
    if (rejected && hooks.stop_on_rejected && hooks.stop_on_rejected()) break;
    if (rejected && is_throttled(out.verdict)) {
      int wait = throttle_wait(out.verdict.waitsec);
      if (hooks.on_throttled) hooks.on_throttled(wait, attempt, budget);
      sleeper.sleep(wait);
      continue;
    }
    if (attempt < budget) {
      if (hooks.on_retrying) hooks.on_retrying(attempt, budget);
      sleeper.sleep(interval);
    }
  }
  return out;
}

RetryOutcome login_once_with_throttle_makeup(platform::Sleeper& sleeper, const LoginAction& do_login,
                                             const std::function<void(int)>& on_throttled, int max_retries) {
  RetryOutcome out{do_login(), 1};
  for (int i = 0; i < max_retries; ++i) {
    if (!is_throttled(out.verdict, true)) break;
    int wait = throttle_wait(out.verdict.waitsec);
    if (on_throttled) on_throttled(wait);
    sleeper.sleep(wait);
    out.verdict = do_login();
    ++out.attempts;
  }
  return out;
}

}  // namespace ronavi::loginretry
