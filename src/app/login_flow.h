#pragma once
// The window's login: with the stored password, or verifying a newly typed
// one against the portal and storing it only once the portal accepted it
// (or could not judge it). A session online on this machine is logged out
// first; on failure the previous account is logged back in.

#include <string>

#include "app/bridge.h"
#include "base/json.h"

namespace ronavi::app::login_flow {

inline constexpr const char* MSG_FAILED = "登录过程出了点问题,再试一次";
inline constexpr const char* MSG_UNREACHABLE = "现在够不着校园网";

// The bridge method: an envelope, never throws.
Json login(Bridge& api, const Json& payload);

Json stored_credential(Bridge& api, const Json& cfg);
Json submitted_credential(Bridge& api, const Json& cfg, const std::string& sid, const std::string& password,
                          const Json& payload);

}  // namespace ronavi::app::login_flow
