#pragma once
#include <string>
#include <string_view>

namespace ronavi::xml {

// Replaces the five predefined entities; anything else stays as it is.
std::string unescape(std::string_view s);
// Writes the five special characters as their predefined entities.
std::string escape(std::string_view s);

}  // namespace ronavi::xml
