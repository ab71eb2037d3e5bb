// The diagnostic read-outs of the Linux SystemInfo backend.
#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/sysinfo.h"
#include "core/sysinfo.h"

using namespace ronavi;

TEST(DiagSysInfoLinux, VersionSocketsAndNoAntivirusRegistry) {
  auto& info = platform::system_info();
  auto v = info.os_version();
  EXPECT_EQ(v.family, "Linux");
  EXPECT_FALSE(v.version_text.empty());
  EXPECT_FALSE(info.webview2_version());
  EXPECT_NO_THROW(info.system_proxy_enabled());
  EXPECT_EQ(info.resolve_first("127.0.0.1", 80), "127.0.0.1");
  EXPECT_THROW(info.tcp_connect("127.0.0.1", 1, 2), platform::SysInfoError);
  EXPECT_TRUE(info.created_at(platform::temp_dir()).has_value());
  EXPECT_FALSE(info.created_at(platform::temp_dir() + "/no-such-ronavi-folder").has_value());
  EXPECT_TRUE(info.antivirus_products().empty());
}
