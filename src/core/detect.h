#pragma once
// Network state probe: in which of four states is this machine's access to
// the campus network? Cheap, never throws. The portal shows a page whose
// title contains "注销" only to a machine that is logged in.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/ports.h"
#include "platform/sysinfo.h"
#include "platform/wlan.h"

namespace ronavi::detect {

// waiting: no network at all, so the portal was not asked.
enum class ProbeState { logged_in, not_logged_in, unreachable, waiting };
// The word the page and the logs use.
const char* to_text(ProbeState s);

// Details of an unreachable portal.
inline constexpr const char* DETAIL_TIMEOUT = "timeout";
inline constexpr const char* DETAIL_REFUSED = "refused";
// Set by the keep-online run on results it builds itself.
inline constexpr const char* DETAIL_GATE_TIMEOUT = "gate-timeout";
inline constexpr const char* DETAIL_SESSION_TAKEOVER = "session-takeover";

inline constexpr double PROBE_TIMEOUT = 5;
inline constexpr double GATE_INTERVAL = 30;
inline constexpr double GATE_TIMEOUT = 600;

struct ProbeResult {
  ProbeState state;
  std::string detail;               // "" except for unreachable ("timeout" / "refused")
  std::optional<std::string> ssid;  // connected WLAN; always nullopt for waiting
  std::string server;               // the configuration's server_name
  // {"state", "detail", "ssid", "server"}
  Json to_json() const;
};

struct HttpProbeResult {
  ProbeState state;  // never waiting
  std::string detail;
  Json to_json() const;  // {"state", "detail"}
};

// The portal's base URL: the configuration's `url`, or the default one.
std::string base_url(const Json& cfg);

// True when a WLAN is connected or the route table holds a default route
// (a failed route query counts as up, leaving the decision to the HTTP
// step).
bool any_network_up(const platform::Ports& ports);

// The title rule alone: a <title> ... </title> pair on one line whose text
// contains "注销".
bool page_logged_in(std::string_view html);

// GET <base>/ and read its title, without the network check. An empty
// `base` takes the configuration's (`cfg` null: the stored configuration).
HttpProbeResult http_probe(const platform::Ports& ports, std::string_view base = {}, double timeout = PROBE_TIMEOUT,
                           const Json& cfg = nullptr);

// The full probe. `cfg` null: the stored configuration.
ProbeResult probe(const platform::Ports& ports, const Json& cfg = nullptr);

// True unless http_probe says unreachable.
bool server_reachable(const platform::Ports& ports, std::string_view base = {}, const Json& cfg = nullptr);

// Waits until the portal answers: true when it did, false when `timeout`
// seconds (wall clock) ran out. `progress` is called before each sleep.
bool wait_for_gate(const platform::Ports& ports, std::string_view base = {}, double timeout = GATE_TIMEOUT,
                   double interval = GATE_INTERVAL, const Json& cfg = nullptr,
                   const std::function<void()>& progress = {});

// The portal's start page as text, or nullopt.
std::optional<std::string> portal_html(const platform::Ports& ports, const Json& cfg = nullptr,
                                       double timeout = PROBE_TIMEOUT);

}  // namespace ronavi::detect
