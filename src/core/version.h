#pragma once
// The program's version: the update check, the download user agent, the
// feedback payload and the diagnostics all use this one constant.

namespace ronavi {
inline constexpr const char* VERSION = "2.2.2";
}
