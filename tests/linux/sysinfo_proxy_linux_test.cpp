// The desktop proxy read-out of the Linux SystemInfo backend, with a
// stand-in `gsettings` on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/files.h"
#include "platform/env.h"
#include "platform/linux/sysinfo_linux.h"

namespace fs = std::filesystem;
using ronavi::platform::env_get;
using ronavi::platform::env_set;

TEST(SysInfoProxyLinux, GnomeProxyNeedsManualModeAndAHost) {
  fs::path dir = fs::temp_directory_path() / ("ronavi-gsettings-" + ronavi::files::random_token(8));
  fs::create_directories(dir);
  const std::string old_path = env_get("PATH").value_or("/usr/bin:/bin");
  env_set("PATH", dir.string() + ":" + old_path);
  struct Case {
    const char* listing;  // what `gsettings list-recursively` prints; nullptr: it fails
    bool on;
  } cases[] = {
      {"org.gnome.system.proxy mode 'manual'\norg.gnome.system.proxy.http host 'proxy.campus'\n", true},
      {"org.gnome.system.proxy mode 'manual'\norg.gnome.system.proxy.socks host 'x'\n", true},
      {"org.gnome.system.proxy mode 'manual'\norg.gnome.system.proxy.http host ''\n"
       "org.gnome.system.proxy.https host ''\n",
       false},
      {"org.gnome.system.proxy mode 'none'\norg.gnome.system.proxy.http host 'proxy.campus'\n", false},
      {"org.gnome.system.proxy mode 'auto'\norg.gnome.system.proxy autoconfig-url 'http://wpad/x'\n", false},
      {"org.gnome.system.proxy.ftp host 'x'\norg.gnome.system.proxy mode 'manual'\n", false},
      {nullptr, false},
  };
  ronavi::platform::linux_impl::LinuxSystemInfo info;
  for (const auto& c : cases) {
    {
      std::ofstream f(dir / "gsettings");
      if (c.listing)
        f << "#!/bin/sh\ncat <<'OUT'\n" << c.listing << "OUT\n";
      else
        f << "#!/bin/sh\necho 'No such schema' >&2\nexit 1\n";
    }
    fs::permissions(dir / "gsettings", fs::perms::owner_all);
    EXPECT_EQ(info.system_proxy_enabled(), c.on) << (c.listing ? c.listing : "(fails)");
  }
  env_set("PATH", old_path);
  fs::remove_all(dir);
}
