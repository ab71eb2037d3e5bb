#pragma once
// Per-user registration on Windows, exposed for tests.

#include <string>

#include "platform/registration.h"

namespace ronavi::platform::win32 {

// "\"<exe>\" \"%1\""
std::wstring open_command(const std::wstring& exe);
// "0x" and the low 32 bits in lower-case hex.
std::string hr_hex(long hr);

class Win32Registration : public Registration {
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

}  // namespace ronavi::platform::win32
