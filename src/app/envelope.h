#pragma once
// The answer of every page call: {ok: true, data} or {ok: false, code,
// message[, reason]}, and the builders for portal rejections.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/wording.h"

namespace ronavi::app::envelope {

inline constexpr const char* NET_UNREACHABLE = "NET_UNREACHABLE";
inline constexpr const char* AUTH_REJECTED = "AUTH_REJECTED";
inline constexpr const char* WIFI_SCAN_FAILED = "WIFI_SCAN_FAILED";
inline constexpr const char* WIFI_CONNECT_FAILED = "WIFI_CONNECT_FAILED";
inline constexpr const char* WIFI_CONNECT_TIMEOUT = "WIFI_CONNECT_TIMEOUT";
inline constexpr const char* NOT_CONFIGURED = "NOT_CONFIGURED";
inline constexpr const char* SAVE_FAILED = "SAVE_FAILED";
inline constexpr const char* FB_VALIDATION = "FB_VALIDATION";
inline constexpr const char* INTERNAL = "INTERNAL";

// Finer reasons besides the portal's rejection kinds.
inline constexpr const char* BEFORE_OPEN = "before_open";
inline constexpr const char* IN_QUIET_WINDOW = "in_quiet_window";
inline constexpr const char* NO_INSTALLER = "no_installer";

// The answer when the password cannot be stored names this platform's store.
inline const char* vault_unavailable_msg() { return platform::wording().vault_unavailable; }

// `data` null counts as {}.
Json ok(const Json& data = Json::object());
// `reason` is written only when non-empty.
Json err(std::string_view code, std::string_view message, std::string_view reason = {});

// Appended to a rejection after the previous account was (or was not)
// logged back in.
std::string restore_suffix(bool restored);

// The AUTH_REJECTED envelope of one portal rejection. `msg` is the portal's
// text, `waitsec` the throttling seconds it gave, `fallback` the text for an
// unclassified rejection without text.
Json rejection_envelope(std::string_view msg, std::optional<long long> waitsec, std::string_view fallback,
                        std::string_view suffix = {});

}  // namespace ronavi::app::envelope
