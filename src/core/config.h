#pragma once
// The configuration store: config_v2.json and its backup mirror.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/json.h"
#include "core/operators.h"

namespace ronavi::config {

// An invalid value given through apply_patch; what() is the user message.
class ConfigError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Every key of config_v2.json with its one default; field order is file order.
struct Config {
  std::string trigger_time = "07:00";
  bool boot_login = true;
  int heartbeat_minutes = 5;
  bool wifi_fallback_enabled = false;
  std::optional<std::string> wifi_fallback_ssid;
  bool patrol_enabled = false;
  int patrol_minutes = 30;
  bool wake_login = false;
  bool vacation_silence = false;
  bool notifications = true;
  bool show_gui = true;
  bool master = true;
  int login_retries = 3;
  int retry_seconds = 5;
  std::string operator_name = drcom::DEFAULT_OPERATOR;  // key "operator"
  std::string uid;
  std::string url = "http://10.10.10.10";
  std::string server_name = "10.10.10.10";
  std::uint64_t tasks_rev = 0;
};

// The file form, keys in file order.
void to_json(Json& j, const Config& c);
// Reads a checked configuration (or part of one, as tests build): a key that
// is missing or of the wrong type, or an empty text where one is required,
// keeps its default. Value checks and their warnings belong to validate.
void from_json(const Json& j, Config& c);
Config typed(const Json& cfg);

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
