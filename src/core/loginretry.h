#pragma once
// The two login retry loops shared by the keep-online run and the GUI, so
// both retry in exactly the same way. A throttled rejection (the portal asks
// to wait) is a reason to wait and try again, never a wrong password.

#include <functional>
#include <optional>

#include "base/json.h"
#include "core/drcom.h"
#include "platform/clock.h"

namespace ronavi::loginretry {

struct RetryOutcome {
  drcom::LoginResult verdict;  // the last attempt's result
  int attempts = 0;            // login requests made, make-up attempts included
  Json to_json() const;        // {"verdict", "attempts"}
};

using LoginAction = std::function<drcom::LoginResult()>;

// Optional hooks of the budgeted loop.
struct RetryHooks {
  // Asked after a rejection; true ends the loop at once, without a wait.
  std::function<bool()> stop_on_rejected;
  std::function<void(int attempt, int budget)> on_attempt;              // before each attempt
  std::function<void(int wait, int attempt, int budget)> on_throttled;  // before each throttle sleep
  std::function<void(int attempt, int budget)> on_retrying;             // before each interval pause
  // Asked before every attempt after the first: true ends the loop with the
  // last verdict (the user stopped waiting).
  std::function<bool()> stop;
};

// Seconds to sleep for a throttled answer: the cap (30) for none or 0,
// otherwise the smaller of waitsec and the cap; always 1 to 30.
int throttle_wait(std::optional<long long> waitsec);

// A rejected (or, with include_unreachable, unreachable) verdict that
// classify_rejection calls throttled.
bool is_throttled(const drcom::LoginResult& verdict, bool include_unreachable = false);

// The login_retries (attempts, at least one) and retry_seconds (the pause
// between them) of a configuration; the defaults where one is not a whole
// number.
struct RetryBudget {
  int attempts = 0;
  int interval = 0;
};
RetryBudget retry_budget(const Json& cfg);

// Up to `budget` attempts (at least 1) with `interval` seconds after each
// failed, non-throttled attempt but the last. A throttled attempt uses up
// budget and is followed by its wait, also after the last attempt.
RetryOutcome login_retry_loop(platform::Sleeper& sleeper, const LoginAction& do_login, int budget, double interval = 0,
                              const RetryHooks& hooks = {});

// One attempt, repeated (at most max_retries times) only while the portal
// throttles; used right after a logout. A throttled verdict that outlasts
// the retries is returned as it is.
RetryOutcome login_once_with_throttle_makeup(platform::Sleeper& sleeper, const LoginAction& do_login,
                                             const std::function<void(int wait)>& on_throttled = {},
                                             int max_retries = 2);

}  // namespace ronavi::loginretry
