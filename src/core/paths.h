#pragma once
// Where the program keeps its files. Pure look-ups: nothing is created, and
// the environment is read on every call.

#include <string>

namespace ronavi::paths {

std::string data_dir();
// The acceptance-test data directory: "RonaviUAT" beside the default data
// directory (whatever RONAVI_DATA_DIR says).
std::string uat_data_dir();
std::string config_path();             // config_v2.json
std::string state_path();              // ensure_state.json
std::string logs_dir();                // logs
std::string run_log_path();            // ronavi.log
std::string update_state_path();       // update_state.json
std::string updates_dir();             // updates
std::string pending_installer_path();  // updates/pending_installer.json
std::string static_dir();              // front-end folder
// A file or folder inside the data directory.
std::string in_data_dir(const std::string& name);

}  // namespace ronavi::paths
