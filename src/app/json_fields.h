#pragma once
// Members of a hand-edited or page-sent JSON object read with a fallback:
// a value of the wrong type must not end a call with a type error.

#include <string>

#include "base/json.h"

namespace ronavi::app {

// A string member, or "".
std::string text(const Json& obj, const char* key);

}  // namespace ronavi::app
