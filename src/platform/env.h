#pragma once
// Process environment and well-known folders, UTF-8 on every platform.

#include <optional>
#include <string>

namespace ronavi::platform {

// Value of an environment variable; nullopt when unset.
std::optional<std::string> env_get(const std::string& name);
// Sets a variable for this process and the children it starts.
void env_set(const std::string& name, const std::string& value);
void env_unset(const std::string& name);
// The user's home folder (HOME / USERPROFILE); "" when unknown.
std::string home_dir();
// The user's temporary folder.
std::string temp_dir();
// The folder for the user's application data on this machine. Windows:
// %LOCALAPPDATA% (else <home>\AppData\Local). Linux: $LOCALAPPDATA when set
// (the tests use it on both), else $XDG_DATA_HOME, else ~/.local/share.
std::string local_data_dir();
// Absolute path of the running executable; "" when unknown.
std::string executable_path();
// Process id of this process.
long process_id();
// The system's login name of the current user (the password database /
// GetUserNameW); "" when unknown. For when the environment names nobody.
std::string login_name();
// True when standard error is a terminal (the program was started from a
// shell, not from a menu or a scheduled task).
bool stderr_is_terminal();

}  // namespace ronavi::platform
