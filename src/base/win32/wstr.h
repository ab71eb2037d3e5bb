#pragma once
// UTF-8 <-> UTF-16 at the Windows API edge.
#include <string>
#include <string_view>

namespace ronavi::wstr {
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);
}  // namespace ronavi::wstr
