#include "platform/package.h"

namespace ronavi::platform {

const PackageForm& package_form() {
  static const PackageForm form{"ronavi-setup-", ".exe", "sha256", "sig", "size_mb"};
  return form;
}

std::vector<std::string> package_install_command(const std::string& path) { return {path}; }

bool package_installer_ready(std::string&) { return true; }

std::optional<std::string> package_manual_install_command(const std::string&) { return std::nullopt; }

DetachedStart start_package_install(const std::vector<std::string>& command) {
  if (command.empty()) return DetachedStart{DetachedStart::Status::missing, 0, "no installer"};
  return start_detached(command.front());
}

}  // namespace ronavi::platform
