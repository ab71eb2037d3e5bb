#pragma once
// The feedback queue: one delivery attempt at submission, one file per item
// that waits, back-off, and later delivery by whichever process pumps.
// Delivery is at least once (the endpoint keeps each client_id once); a
// per-item claim file keeps two pumps from sending one item at the same
// moment.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/diagnostics.h"
#include "base/json.h"
#include "platform/http.h"

namespace ronavi::platform {
struct Ports;
}

namespace ronavi::feedback {

inline constexpr const char* UA_PREFIX = "RonaviDesktop";
inline constexpr double TIMEOUT_S = 8;
inline constexpr int BACKOFF_S[4] = {30, 300, 1800, 86400};
inline constexpr size_t MAX_WHAT = 120;
inline constexpr size_t MAX_CONTACT = 80;
// A claim older than this belongs to a pump that died: it is taken over.
inline constexpr double CLAIM_STALE_S = 120;

inline constexpr const char* E_NET_OFFLINE = "E_NET_OFFLINE";
inline constexpr const char* E_NET_DNS = "E_NET_DNS";
inline constexpr const char* E_NET_TLS = "E_NET_TLS";
inline constexpr const char* E_TIMEOUT = "E_TIMEOUT";
inline constexpr const char* E_HTTP_5XX = "E_HTTP_5XX";
inline constexpr const char* E_UNKNOWN = "E_UNKNOWN";
inline constexpr const char* RATE_LIMITED = "RATE_LIMITED";
inline constexpr const char* SINK_DOWN = "SINK_DOWN";

std::string FB_URL();  // <site>/fb

struct Outcome {
  enum class Kind { submitted, submitted_degraded, queued, rejected, retry };
  Kind kind = Kind::retry;
  std::string id;                        // submitted, submitted_degraded
  std::string code;                      // queued / retry
  std::string next_attempt_at;           // queued: "HH:MM"
  std::string detail;                    // rejected
  std::optional<long long> retry_after;  // retry

  bool final() const { return kind == Kind::submitted || kind == Kind::submitted_degraded || kind == Kind::rejected; }
  Json to_json() const;
};

// Where the queue sends and keeps its items; empty members take the
// program's own.
struct Options {
  std::string url;        // "" = FB_URL()
  std::string queue_dir;  // "" = <data>/feedback_queue
};

// nullopt when the input is acceptable, else the user message.
std::optional<std::string> validate_input(const Json& kind, const std::string& what, const std::string& contact);

// One attempt, queued on a retryable failure. Throws when the configuration
// cannot be read or the queue file cannot be written.
Outcome submit(const platform::Ports& ports, const Json& kind, const std::string& what, const std::string& contact = "",
               const Options& options = {});
// Delivers the items that are due; the outcomes of the items tried.
std::vector<Outcome> pump(const platform::Ports& ports, const Options& options = {});
// {pending, oldest_age_s}.
Json status(const platform::Ports& ports, const Options& options = {});

// Pieces (tests).
Outcome classify(const platform::HttpResponse& resp);
double backoff_s(long long attempts, std::optional<long long> retry_after);
Json update_ctx();
std::string queue_dir(const Options& options = {});
std::string new_client_id();

}  // namespace ronavi::feedback
