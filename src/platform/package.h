#pragma once
// The update package of this platform and the system's way of installing
// it. Windows: the installer "ronavi-setup-<version>.exe", started by
// itself (it asks for elevation on its own). Linux: the Debian package
// "ronavi_<version>_amd64.deb", handed to apt-get through pkexec.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/detached.h"

namespace ronavi::platform {

struct PackageForm {
  std::string_view prefix;  // before the version in the file name
  std::string_view suffix;  // after it
  const char* digest_key;   // the manifest's keys for this package
  const char* signature_key;
  const char* size_key;
};
const PackageForm& package_form();

// The command that installs the package at `path`: argv[0] and its
// arguments, no shell (Windows: the installer alone).
std::vector<std::string> package_install_command(const std::string& path);

// The system's installer can run here; false with the reason for the log
// (Linux: no pkexec or apt-get, or no graphical session for polkit to ask
// in). Never throws.
bool package_installer_ready(std::string& why);

// The one line a user types to install the package by hand where the
// hand-over cannot run (Linux: "sudo apt install '<path>'"); none where the
// system's own way always applies (Windows).
std::optional<std::string> package_manual_install_command(const std::string& path);

// Starts package_install_command()'s command detached. Never throws.
DetachedStart start_package_install(const std::vector<std::string>& command);

}  // namespace ronavi::platform
