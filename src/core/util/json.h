#pragma once
// JSON records and the one writer that produces every byte form we store.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ronavi {

using Json = nlohmann::ordered_json;

namespace json {

// Indented by 2 spaces, ": " after keys, one member per line, no trailing
// newline. `ensure_ascii` writes non-ASCII as \uXXXX escapes.
std::string dump_pretty(const Json& v, bool ensure_ascii = false);
// One line, ", " between members and ": " after keys.
std::string dump_compact(const Json& v, bool ensure_ascii = false);
// Parses a document; nullopt when it is not valid JSON.
std::optional<Json> parse(std::string_view text);
// Equality with object keys compared as sets (order and layout ignored).
bool equal_unordered(const Json& a, const Json& b);

}  // namespace json
}  // namespace ronavi
