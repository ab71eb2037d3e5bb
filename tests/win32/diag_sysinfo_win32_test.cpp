// The diagnostic read-outs of the Windows SystemInfo backend against the
// real registry, version query and sockets (Wine in CI).
#include <gtest/gtest.h>

#include <windows.h>

#include "core/diagnostics.h"
#include "platform/env.h"
#include "platform/sysinfo.h"

using namespace ronavi;

TEST(DiagSysInfoWin32, VersionProxyWebviewAndSockets) {
  auto& info = platform::system_info();
  auto v = info.os_version();
  EXPECT_EQ(v.family, "Windows");
  EXPECT_GT(v.build, 0);
  EXPECT_GT(diagnostics::sys_build(platform::system_info()), 0);
  HKEY k;
  const wchar_t* path = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  DWORD on = 1;
  RegSetValueExW(k, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof on);
  const wchar_t blank[] = L"  ";
  RegSetValueExW(k, L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(blank), sizeof blank);
  EXPECT_FALSE(info.system_proxy_enabled());  // a blank server is no proxy
  const wchar_t server[] = L"127.0.0.1:7890";
  RegSetValueExW(k, L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(server), sizeof server);
  EXPECT_TRUE(info.system_proxy_enabled());
  RegDeleteValueW(k, L"ProxyEnable");
  RegDeleteValueW(k, L"ProxyServer");
  RegCloseKey(k);
  EXPECT_FALSE(info.system_proxy_enabled());
  EXPECT_NO_THROW(info.webview2_version());
  EXPECT_EQ(info.resolve_first("127.0.0.1", 80), "127.0.0.1");
  EXPECT_THROW(info.tcp_connect("127.0.0.1", 1, 2), platform::SysInfoError);
  EXPECT_TRUE(info.created_at(platform::temp_dir()).has_value());
  EXPECT_FALSE(info.created_at(platform::temp_dir() + "\\no-such-ronavi-folder").has_value());
}
