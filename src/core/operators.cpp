/*
 * Resolves operator names to account suffixes and masks account numbers in text. An alias is first
 * turned into a table name by canonical_operator, and only then does the table yield a suffix. The
 * digit functions search one range table, and scrub_uids uses them to find digit runs, which it
 * hands to mask_uid piece by piece.
 */
#include "core/operators.h"

#include <algorithm>
#include <iterator>

#include "base/utf8.h"

namespace ronavi::drcom {

const char* const DEFAULT_OPERATOR = "校园用户";

const std::vector<std::pair<std::string, std::string>>& operator_table() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"校园用户", ""},
      {"校园电信", "@dx"},
      {"校园联通", "@lt"},
      {"校园其他", ""},
  };
  return table;
}

const std::vector<std::pair<std::string, std::string>>& operator_aliases() {
  static const std::vector<std::pair<std::string, std::string>> aliases = {
      {"中国移动", "校园其他"},
      {"中国广电", "校园其他"},
  };
  return aliases;
}

std::string canonical_operator(std::string_view op) {
  if (op.empty()) return DEFAULT_OPERATOR;
  for (const auto& [alias, target] : operator_aliases())
    if (alias == op) return target;
  return std::string(op);
}

std::string operator_suffix(std::string_view op) {
  // Aliases have no suffix of their own, so they must be resolved before the table is searched:
  // 中国移动 becomes 校园其他, whose suffix is empty.
  std::string canon = canonical_operator(op);
  for (const auto& [name, suffix] : operator_table())
    if (name == canon) return suffix;
  return "";
}

std::string operators_joined() {
  std::string out;
  for (const auto& [name, suffix] : operator_table()) {
    if (!out.empty()) out += "/";
    out += name;
  }
  for (const auto& [alias, target] : operator_aliases()) out += "/" + alias;
  return out;
}

bool is_known_operator(std::string_view op) {
  for (const auto& [name, suffix] : operator_table())
    if (name == op) return true;
  for (const auto& [alias, target] : operator_aliases())
    if (alias == op) return true;
  return false;
}

namespace {

struct Range {
  char32_t first, last;
};

// The lookups below use binary search, so the ranges must stay sorted by first and must not
// overlap.
constexpr Range kDigitRanges[] = {
#include "base/unicode_digits.inc"
};

}  // namespace

bool is_decimal_digit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  // Finds the first range that starts after c; the range before it is then the only one that can
  // hold c.
  auto it = std::upper_bound(std::begin(kDigitRanges), std::end(kDigitRanges), c,
                             [](char32_t v, const Range& r) { return v < r.first; });
  if (it == std::begin(kDigitRanges)) return false;
  --it;
  return c <= it->last;
}

// Gives the offset from the range start modulo ten: in a range starting at U+0660, U+0663 gives 3.
int decimal_digit_value(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') ? static_cast<int>(c - '0') : -1;
  auto it = std::upper_bound(std::begin(kDigitRanges), std::end(kDigitRanges), c,
                             [](char32_t v, const Range& r) { return v < r.first; });
  if (it == std::begin(kDigitRanges)) return -1;
  --it;
  if (c > it->last) return -1;
  // Each range holds whole runs of ten, 0 to 9.
  return static_cast<int>((c - it->first) % 10);
}

std::string mask_uid(std::string_view uid) {
  std::string s = utf8::trim(uid);
  if (utf8::length(s) > 8) return utf8::head(s, 4) + "\u2026" + utf8::tail(s, 4);
  return s;
}

std::string scrub_uids(std::string_view text) {
  constexpr size_t kMin = 10, kMax = 14;
  // Works on code points, so that run lengths count digits and not UTF-8 bytes.
  std::u32string cps = utf8::decode(text);
  std::u32string out;
  out.reserve(cps.size());
  size_t i = 0;
  while (i < cps.size()) {
    if (!is_decimal_digit(cps[i])) {
      out += cps[i++];
      continue;
    }
    size_t run = 0;
    while (i + run < cps.size() && is_decimal_digit(cps[i + run])) ++run;
    if (run < kMin) {
      out.append(cps, i, run);
      i += run;
      continue;
    }
    // A longer run is cut into accounts of 14 from the left; a rest shorter
    // than 10 stays as it is (next turn of the loop).
    size_t take = std::min(run, kMax);
    // A piece has 10 to 14 digits, so mask_uid always shortens it; a run of 25 becomes two masks,
    // from 14 and 11 digits.
    out += utf8::decode(mask_uid(utf8::encode(cps.substr(i, take))));
    i += take;
  }
  return utf8::encode(out);
}

}  // namespace ronavi::drcom
