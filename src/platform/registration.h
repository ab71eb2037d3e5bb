#pragma once
// Per-user registration port: the "ronavi" URL protocol, the app identity
// under which notices are shown, and the identity stamped on Start-menu
// shell links. Backends never log; they report what failed and the core
// writes the log lines.
//
// Windows: HKCU\Software\Classes and IShellLinkW/IPropertyStore.
// Linux: ronavi.desktop in the user's applications folder, made the default
// x-scheme-handler/ronavi in mimeapps.list; there are no shell links, so the
// shortcut operations fail with a reason.

#include <optional>
#include <string>
#include <vector>

namespace ronavi::platform {

struct RegStatus {
  bool ok = false;
  std::string error;  // what failed, when !ok
};

struct IconRef {
  std::string path;  // absolute path of the icon file
  std::string uri;   // the same as a file URI
};

// A place where the program's Start-menu link lives (or would live).
struct StartMenuLink {
  std::string path;
  bool per_user = false;  // the user's own folder, where a copy may be made
};

struct ShortcutIdentity {
  bool ok = false;                   // the link could be read
  std::optional<std::string> value;  // its app identity, when it has one as text
  std::string error;
};

class Registration {
 public:
  virtual ~Registration() = default;
  // Makes the protocol open `exe` with the clicked URI as its one argument.
  // Writes every value again each time. Never throws.
  virtual RegStatus register_protocol(const std::string& exe) = 0;
  // True when the protocol's open command is registered (whatever it says).
  virtual bool protocol_registered() = 0;
  // Registers the app identity with its display name and, when given, icon;
  // an icon registered earlier stays when none is given now.
  virtual RegStatus register_app_identity(const std::string& aumid, const std::string& display_name,
                                          const std::optional<IconRef>& icon) = 0;
  virtual bool app_identity_registered(const std::string& aumid) = 0;

  // Shell links: each call is a self-contained unit (Windows: COM is set up
  // and torn down inside it). Errors carry the failing call, "SetValue hr=0x...".
  virtual ShortcutIdentity read_shortcut_identity(const std::string& lnk) = 0;
  virtual RegStatus stamp_shortcut(const std::string& lnk, const std::string& aumid) = 0;
  virtual RegStatus create_stamped_shortcut(const std::string& lnk, const std::string& target,
                                            const std::string& aumid) = 0;
  // The link's target path; nullopt on any failure or an empty path.
  virtual std::optional<std::string> shortcut_target(const std::string& lnk) = 0;
  // Where the program's Start-menu link may be, the user's own first;
  // empty where the system has no Start menu. Never throws.
  virtual std::vector<StartMenuLink> start_menu_links() = 0;
};

Registration& system_registration();

}  // namespace ronavi::platform
