#include <gtest/gtest.h>

#include <string>

#include "platform/wording.h"

using ronavi::platform::Wording;

namespace {

std::string all_of(const Wording& w) {
  std::string s;
  for (const char* t :
       {w.vault_name, w.vault_unavailable, w.task_cause, w.task_blocked_verdict, w.task_blocked_notice, w.task_fix,
        w.notify_test_failed, w.notify_test_sent, w.page_engine_label, w.antivirus_label, w.notify_identity_label})
    s += std::string(t) + "\n";
  return s;
}

}  // namespace

TEST(Wording, WindowsKeepsTheEstablishedTexts) {
  const Wording& w = ronavi::platform::windows_wording();
  EXPECT_STREQ(w.vault_name, "系统凭据管理器");
  EXPECT_STREQ(w.vault_unavailable, "系统凭据管理器不可用,密码存不下 — 试试重启电脑,还不行就带着这句反馈给若纳作者");
  EXPECT_STREQ(w.task_cause, "多半被安全软件拦了");
  EXPECT_STREQ(w.task_blocked_verdict, "自动登录还没生效,定时任务被拦了");
  EXPECT_STREQ(w.task_blocked_notice,
               "安全软件拦住了定时任务的创建,自动登录还没生效。把若纳加入它的信任区,再回来保存一次设置就好。");
  EXPECT_STREQ(w.notify_test_failed, "测试通知没能发出去;去 设置>系统>通知 看看若纳是否被禁");
  EXPECT_STREQ(w.notify_test_sent, "已发测试通知,请看通知中心;没看到?去 设置>系统>通知 查若纳");
  EXPECT_STREQ(w.page_engine_label, "WebView2");
  EXPECT_STREQ(w.antivirus_label, "杀软");
  EXPECT_STREQ(w.notify_identity_label, "AUMID");
}

TEST(Wording, LinuxNamesNoWindowsThing) {
  std::string s = all_of(ronavi::platform::linux_wording());
  for (const char* word : {"安全软件", "杀软", "凭据管理器", "设置>系统>通知", "WebView2", "AUMID", "信任"})
    EXPECT_EQ(s.find(word), std::string::npos) << word;
  // The cause and the place a student can check.
  EXPECT_NE(s.find("systemctl --user"), std::string::npos);
  EXPECT_NE(s.find("密钥环"), std::string::npos);
}

TEST(Wording, ThisBuildPicksItsPlatform) {
#ifdef _WIN32
  EXPECT_EQ(&ronavi::platform::wording(), &ronavi::platform::windows_wording());
#else
  EXPECT_EQ(&ronavi::platform::wording(), &ronavi::platform::linux_wording());
#endif
}
