#pragma once
// Values in warnings are shown the way the program always showed them:
// strings quoted 'like this', True/False/None, lists [5, 10, 15].

#include <string>
#include <string_view>

#include "base/json.h"

namespace ronavi::pyrepr {

// A quoted, escaped string: single quotes unless the text holds a single
// quote and no double quote.
std::string str(std::string_view s);
// Any JSON value (strings quoted as above, objects as {'k': v}).
std::string value(const Json& v);
// Strings bare, everything else as value().
std::string plain(const Json& v);
// Equality as the old code compared settings: numbers (and booleans, as
// 0/1) by value, everything else structurally.
bool equal(const Json& a, const Json& b);

}  // namespace ronavi::pyrepr
