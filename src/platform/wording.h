#pragma once
// The user-facing words that name a platform's own things: where the
// password is kept, why scheduled tasks go missing, where notifications are
// switched on. The Windows table holds the established texts byte for byte;
// the Linux table names the Linux cause and place. Both tables are plain data
// compiled in every build, so each can be checked on any machine; wording()
// picks the one of this build.

namespace ronavi::platform {

struct Wording {
  // The password store as the user knows it: "系统凭据管理器".
  const char* vault_name;
  // The answer when a password cannot be stored.
  const char* vault_unavailable;
  // Follows "任务不在岗(<names>)," in the diagnosis: the likely cause.
  const char* task_cause;
  // Diagnosis verdict when a wanted task is absent.
  const char* task_blocked_verdict;
  // The direct notice when tasks could not be created.
  const char* task_blocked_notice;
  // The page's one thing to do when tasks are not in place (after the
  // rebuild button did not help, or before it is tried).
  const char* task_fix;
  // Diagnosis step 6: the test notice known failed, or sent.
  const char* notify_test_failed;
  const char* notify_test_sent;
  // Labels in the diagnostic text; an empty label leaves its item out.
  const char* page_engine_label;      // "WebView2"
  const char* antivirus_label;        // "杀软"
  const char* notify_identity_label;  // "AUMID"
};

const Wording& windows_wording();
const Wording& linux_wording();
// The table of the platform this build runs on.
const Wording& wording();

}  // namespace ronavi::platform
