#pragma once
// Desktop-entry registration on Linux (freedesktop desktop entries and
// mimeapps.list), exposed for tests.

#include <string>

#include "platform/registration.h"

namespace ronavi::platform::linux_desktop {

// ${XDG_DATA_HOME:-~/.local/share}/applications/ronavi.desktop
std::string desktop_entry_path();
// ${XDG_CONFIG_HOME:-~/.config}/mimeapps.list
std::string mimeapps_path();
// The Exec value: the executable quoted for a desktop entry, then " %u".
// Empty when the path holds a character an Exec line cannot carry.
std::string exec_line(const std::string& exe);

class LinuxRegistration : public Registration {
 public:
  RegStatus register_protocol(const std::string& exe) override;
  bool protocol_registered() override;
  RegStatus register_app_identity(const std::string& aumid, const std::string& display_name,
                                  const std::optional<IconRef>& icon) override;
  bool app_identity_registered(const std::string& aumid) override;
  ShortcutIdentity read_shortcut_identity(const std::string& lnk) override;
  RegStatus stamp_shortcut(const std::string& lnk, const std::string& aumid) override;
  RegStatus create_stamped_shortcut(const std::string& lnk, const std::string& target,
                                    const std::string& aumid) override;
  std::optional<std::string> shortcut_target(const std::string& lnk) override;
  std::vector<StartMenuLink> start_menu_links() override;
};

}  // namespace ronavi::platform::linux_desktop
