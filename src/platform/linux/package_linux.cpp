#include "platform/package.h"

#include "platform/env.h"

namespace ronavi::platform {

const PackageForm& package_form() {
  static const PackageForm form{"ronavi_", "_amd64.deb", "deb_sha256", "deb_sig", "deb_size_mb"};
  return form;
}

std::vector<std::string> package_install_command(const std::string& path) {
  // polkit asks the user; nothing is removed to make room for it.
  return {"pkexec", "apt-get", "install", "-y", "--no-remove", path};
}

bool package_installer_ready(std::string& why) {
  bool ready = on_path("pkexec") && on_path("apt-get") && (env_get("DISPLAY") || env_get("WAYLAND_DISPLAY"));
  if (!ready) why = "no pkexec/apt-get or no graphical session";
  return ready;
}

std::optional<std::string> package_manual_install_command(const std::string& path) {
  std::string quoted = "'";
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "sudo apt install " + quoted + "'";
}

DetachedStart start_package_install(const std::vector<std::string>& command) { return start_detached_command(command); }

}  // namespace ronavi::platform
