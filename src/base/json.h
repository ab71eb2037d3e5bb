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
// Deepest nesting of arrays and objects accepted from outside or from a
// file; anything deeper counts as not JSON. The writers refuse values
// deeper than WRITE_DEPTH (a parsed document wrapped in a few levels).
constexpr int MAX_DEPTH = 64;
constexpr int WRITE_DEPTH = 256;

// Parses a document; nullopt when it is not valid JSON or nests deeper
// than `max_depth`.
std::optional<Json> parse(std::string_view text, int max_depth = MAX_DEPTH);
// Like parse, but throws std::invalid_argument with the parser's reason.
Json parse_or_throw(std::string_view text, int max_depth = MAX_DEPTH);
// True when the arrays and objects of `text` nest no deeper than
// `max_depth` (brackets inside strings do not count). Linear.
bool depth_within(std::string_view text, int max_depth = MAX_DEPTH);
// A number as a whole number: floats lose their fraction and saturate at
// the long long range; nullopt for non-numbers and non-finite values.
std::optional<long long> to_integer(const Json& v);
// a + b without overflow (saturating at the int range).
int saturating_add(int a, int b);
// Equality with object keys compared as sets (order and layout ignored).
bool equal_unordered(const Json& a, const Json& b);

}  // namespace json
}  // namespace ronavi
