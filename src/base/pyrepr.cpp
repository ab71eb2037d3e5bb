#include "base/pyrepr.h"

#include <cstdio>

#include "base/utf8.h"

namespace ronavi::pyrepr {
namespace {

// Characters that are escaped although outside ASCII: controls, separators
// other than the ASCII space, and format characters that hide text.
bool hidden(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0)) return true;
  // U+00AD is listed singly because the range above stops at U+00A0.
  if (c == 0xAD || c == 0x1680 || c == 0x180E || c == 0x3000 || c == 0xFEFF) return true;
  if (c >= 0x2000 && c <= 0x200F) return true;
  if (c >= 0x2028 && c <= 0x202F) return true;
  if (c >= 0x205F && c <= 0x206F) return true;
  if (c >= 0xFFF9 && c <= 0xFFFB) return true;
  return false;
}

void put_escape(std::string& out, char32_t c) {
  char buf[16];
  if (c <= 0xFF)
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
  else if (c <= 0xFFFF)
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
  else
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
  out += buf;
}

// Booleans count as numbers here, so equal() can match true with 1.
bool is_num(const Json& v) { return v.is_number() || v.is_boolean(); }

}  // namespace

std::string str(std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  // The text it's is wrapped in double quotes and needs no escape; text holding both kinds gets
  // single quotes, with its single quotes escaped.
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  size_t i = 0;
  while (i < s.size()) {
    // decode_one() moves i forward by at least one byte even on invalid input, so the loop ends,
    // and broken bytes come out as U+FFFD.
    char32_t c = utf8::decode_one(s, i);
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (hidden(c)) {
      put_escape(out, c);
    } else {
      utf8::append(out, c);
    }
  }
  out += quote;
  return out;
}

namespace {

// Declared ahead because value() is defined before the body.
std::string value_at(const Json& v, int depth);

}  // namespace

std::string value(const Json& v) { return value_at(v, 0); }

namespace {

std::string value_at(const Json& v, int depth) {
  // Shown in log lines only: a value deeper than any stored document is
  // cut, as a recursive list is shown.
  if (depth >= json::WRITE_DEPTH) return v.is_object() ? "{...}" : v.is_array() ? "[...]" : value_at(v, 0);
  // A scalar at the depth limit restarts at depth 0 and lands here; that cannot loop, since only
  // arrays and objects recurse.
  switch (v.type()) {
    case Json::value_t::null:
      return "None";
    case Json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case Json::value_t::string:
      return str(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        out += value_at(e, depth + 1);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      // Uses iterators rather than a range-for because the key is needed as well as the value.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += str(it.key()) + ": " + value_at(it.value(), depth + 1);
      }
      return out + "}";
    }
    default:
      return v.dump();  // numbers
  }
}

}  // namespace

std::string plain(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return value(v);
}

bool equal(const Json& a, const Json& b) {
  if (is_num(a) && is_num(b)) {
    auto as_int = [](const Json& v, long double& out) {
      if (v.is_boolean())
        out = v.get<bool>() ? 1 : 0;
      else if (v.is_number_unsigned())
        out = static_cast<long double>(v.get<std::uint64_t>());
      else if (v.is_number_integer())
        out = static_cast<long double>(v.get<std::int64_t>());
      else
        out = static_cast<long double>(v.get<double>());
    };
    long double x = 0, y = 0;
    as_int(a, x);
    as_int(b, y);
    return x == y;
  }
  return a == b;
}

}  // namespace ronavi::pyrepr
