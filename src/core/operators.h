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
// The table operator for a table name or an alias; anything else: the default.
std::string canonical_operator(std::string_view op);
std::string operator_suffix(std::string_view op);
// "校园用户/校园电信/校园联通/校园其他/中国移动/中国广电"
std::string operators_joined();
bool is_known_operator(std::string_view op);

// A value longer than 8 code points shows as first 4, "…", last 4.
std::string mask_uid(std::string_view uid);
// Masks every run of 10 to 14 decimal digits (any script) in free text.
std::string scrub_uids(std::string_view text);

}  // namespace ronavi::drcom
