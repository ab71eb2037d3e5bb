/*
 * Decides whether a credential target fits an enumerate() filter.
 */
#include "platform/credstore.h"

namespace ronavi::platform {

bool credential_filter_matches(const std::string& filter, const std::string& target) {
  if (filter.empty()) return true;
  // Compares only the part before the star, so "ab*" accepts "ab" and "abc" but not "a".
  if (filter.back() == '*') return target.compare(0, filter.size() - 1, filter, 0, filter.size() - 1) == 0;
  return target == filter;
}

}  // namespace ronavi::platform
