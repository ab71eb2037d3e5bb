#pragma once
// The configuration store: config_v2.json and its backup mirror.

#include <stdexcept>
#include <string>

#include "base/json.h"

namespace ronavi::config {

// An invalid value given through apply_patch; what() is the user message.
class ConfigError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

Json defaults();                                       // the 19 keys with their defaults, in file order
Json load();                                           // complete, validated
Json validate(const Json& cfg);                        // exactly the 19 keys
Json save(const Json& cfg);                            // throws the file system's error for the main file
Json apply_patch(const Json& cfg, const Json& patch);  // throws ConfigError
Json to_bridge(const Json& cfg);                       // the 15 bridge fields
// The operator the configuration names; the default one where it names none.
std::string operator_of(const Json& cfg);
std::string backup_path();
void delete_backup();

}  // namespace ronavi::config
