#pragma once
// Operator (carrier) table and account-number masking. These belong to the
// portal client's module (drcom) and are kept in their own file because
// configuration and logging need them too.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ronavi::drcom {

extern const char* const DEFAULT_OPERATOR;  // "校园用户"
// {operator, account suffix} in table order.
const std::vector<std::pair<std::string, std::string>>& operator_table();
// {alias, operator it stands for}.
const std::vector<std::pair<std::string, std::string>>& operator_aliases();
// An alias gives its operator, an empty value the default operator; any
// other value comes back unchanged.
std::string canonical_operator(std::string_view op);
// Suffix of the canonical operator; empty for a name outside the table.
std::string operator_suffix(std::string_view op);
// "校园用户/校园电信/校园联通/校园其他/中国移动/中国广电"
std::string operators_joined();
// A table name or an alias (exact match).
bool is_known_operator(std::string_view op);

// Trimmed; a value longer than 8 code points shows as first 4, "…", last 4.
std::string mask_uid(std::string_view uid);
// Masks every run of 10 to 14 decimal digits (any script) in free text,
// taking at most 14 digits at a time from the left.
std::string scrub_uids(std::string_view text);
// True for a Unicode decimal digit (category Nd).
bool is_decimal_digit(char32_t c);
// The value 0..9 of a Unicode decimal digit; -1 for anything else.
int decimal_digit_value(char32_t c);

}  // namespace ronavi::drcom
