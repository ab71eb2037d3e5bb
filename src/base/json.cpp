#include "base/json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "base/utf8.h"

namespace ronavi::json {
namespace {

void put_hex4(std::string& out, unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xFFFFu);
  out += buf;
}

void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      put_hex4(out, c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t start = i;
    char32_t cp = utf8::decode_one(s, i);  // advances i; U+FFFD on bad bytes
    if (!ensure_ascii) {
      if (cp == 0xFFFD && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD")) {
        out += "\xEF\xBF\xBD";  // invalid input never reaches a file as raw junk
      } else {
        out.append(s.substr(start, i - start));
      }
    } else if (cp >= 0x10000) {
      char32_t v = cp - 0x10000;
      put_hex4(out, 0xD800 + static_cast<unsigned>(v >> 10));
      put_hex4(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    } else {
      put_hex4(out, static_cast<unsigned>(cp));
    }
  }
  out += '"';
}

void write_value(std::string& out, const Json& v, bool pretty, bool ensure_ascii, int depth) {
  // The root is depth 0 and scalars count too, so a value at depth 256 throws. This bounds the
  // recursion; the dump functions build a local string, so a caller never receives partial output.
  if (depth >= WRITE_DEPTH) throw std::invalid_argument("JSON value nested too deep to write");
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  switch (v.type()) {
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        // In pretty form the line break that follows stands in for the space after the comma.
        if (!first) out += pretty ? "," : ", ";
        first = false;
        if (pretty) newline(depth + 1);
        write_string(out, it.key(), ensure_ascii);
        out += ": ";
        write_value(out, it.value(), pretty, ensure_ascii, depth + 1);
      }
      if (pretty) newline(depth);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += pretty ? "," : ", ";
        first = false;
        if (pretty) newline(depth + 1);
        write_value(out, e, pretty, ensure_ascii, depth + 1);
      }
      if (pretty) newline(depth);
      out += ']';
      return;
    }
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>(), ensure_ascii);
      return;
    default:
      // Only scalars should arrive here, as the library's own dump would not follow this writer's
      // spacing for containers.
      out += v.dump();  // numbers, booleans, null
      return;
  }
}

}  // namespace

std::string dump_pretty(const Json& v, bool ensure_ascii) {
  std::string out;
  write_value(out, v, true, ensure_ascii, 0);
  return out;
}

std::string dump_compact(const Json& v, bool ensure_ascii) {
  std::string out;
  write_value(out, v, false, ensure_ascii, 0);
  return out;
}

bool depth_within(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  return true;
}

std::optional<Json> parse(std::string_view text, int max_depth) {
  // The parser and every copy of its result recurse per level: a deep
  // document from outside must not reach them.
  if (!depth_within(text, max_depth)) return std::nullopt;
  // No callback and no exceptions: a syntax error comes back as a discarded value, which the next
  // line turns into nullopt.
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

Json parse_or_throw(std::string_view text, int max_depth) {
  if (!depth_within(text, max_depth))
    throw std::invalid_argument("JSON nested deeper than " + std::to_string(max_depth) + " levels");
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    throw std::invalid_argument(e.what());
  }
}

std::optional<long long> to_integer(const Json& v) {
  constexpr long long kMax = std::numeric_limits<long long>::max();
  // Must come before the integer test, which also holds for unsigned numbers; values above the
  // long long maximum would otherwise wrap instead of saturating.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<long long>(u);
  }
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    // Cuts toward zero, so 3.7 gives 3 and -3.7 gives -3.
    d = std::trunc(d);
    // 2^63 is exact as a double; anything at or beyond it saturates.
    if (d >= 9223372036854775808.0) return kMax;
    // The comparison is strict because -2^63 itself fits a long long and can be cast directly.
    // Casting a double outside the range would be undefined, so both bounds are tested first.
    if (d < -9223372036854775808.0) return std::numeric_limits<long long>::min();
    return static_cast<long long>(d);
  }
  return std::nullopt;
}

int saturating_add(int a, int b) {
  // The sum is taken in the wider type, where two ints cannot overflow, and only then clamped:
  // 2147483647 + 1 stays 2147483647.
  long long s = static_cast<long long>(a) + b;
  return static_cast<int>(std::clamp<long long>(s, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

bool equal_unordered(const Json& a, const Json& b) {
  // nlohmann::json (unordered) compares objects as sorted maps.
  return nlohmann::json(a) == nlohmann::json(b);
}

}  // namespace ronavi::json
