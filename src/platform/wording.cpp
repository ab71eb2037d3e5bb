#include "platform/wording.h"

namespace ronavi::platform {

const Wording& windows_wording() {
  static const Wording w{
      "系统凭据管理器",
      "系统凭据管理器不可用,密码存不下 — 试试重启电脑,还不行就带着这句反馈给若纳作者",
      "多半被安全软件拦了",
      "自动登录还没生效,定时任务被拦了",
      "安全软件拦住了定时任务的创建,自动登录还没生效。把若纳加入它的信任区,再回来保存一次设置就好。",
      "多半是安全软件拦了:把若纳加进它的信任列表,再点一次“点此重建”。",
      "测试通知没能发出去;去 设置>系统>通知 看看若纳是否被禁",
      "已发测试通知,请看通知中心;没看到?去 设置>系统>通知 查若纳",
      "WebView2",
      "杀软",
      "AUMID",
  };
  return w;
}

// Tasks are systemd user units here: they fail when the session has no
// user manager or `systemctl --user` refuses; the password sits in the
// desktop's keyring (Secret Service).
const Wording& linux_wording() {
  static const Wording w{
      "系统密钥环",
      "系统密钥环(Secret Service)不可用,密码存不下 — 确认桌面的密钥环(如 "
      "gnome-keyring)在运行并已解锁,还不行就带着这句反馈给若纳作者",
      "systemctl --user 没建成,多半没有运行中的 systemd 用户管理器",
      "自动登录还没生效,systemd 用户服务建不了定时任务",
      "自动登录还没生效:systemctl --user 建不了定时任务,多半没有运行中的 systemd 用户管理器。在终端运行 systemctl "
      "--user status 看看,修好后回来保存一次设置就好。",
      "systemctl --user 建不了定时任务,多半没有运行中的 systemd 用户管理器:在终端运行 systemctl --user status "
      "看看,修好后再点一次“点此重建”。",
      "测试通知没能发出去;去桌面的通知设置看看若纳是否被禁",
      "已发测试通知,请看桌面的通知区;没看到?去桌面的通知设置查若纳",
      "",
      "",
      "应用标识",
  };
  return w;
}

const Wording& wording() {
#ifdef _WIN32
  return windows_wording();
#else
  return linux_wording();
#endif
}

}  // namespace ronavi::platform
