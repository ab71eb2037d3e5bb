#pragma once
// The program's version: the update check, the download user agent, the
// feedback payload and the diagnostics all use this one constant.

#include <string>

namespace ronavi {
inline constexpr const char* VERSION = "2.2.2";

// How this executable was built: compiler, build type, target, sanitizers.
inline std::string build_text() {
#if defined(__clang__)
  std::string s = "Clang " __clang_version__;
#elif defined(__GNUC__)
  std::string s = "GCC " __VERSION__;
#else
  std::string s = "unknown compiler";
#endif
#ifdef RONAVI_BUILD_TYPE
  s += std::string(", ") + (RONAVI_BUILD_TYPE[0] ? RONAVI_BUILD_TYPE : "no build type");
#endif
#if defined(_WIN32)
  s += ", Windows x64";
#elif defined(__x86_64__)
  s += ", Linux x86_64";
#else
  s += ", Linux";
#endif
#if defined(__SANITIZE_ADDRESS__)
  s += ", ASan+UBSan";
#endif
  return s;
}
}  // namespace ronavi
