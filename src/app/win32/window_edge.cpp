#include "app/win32/window_edge.h"

#include <windows.h>

#include <atomic>
#include <cwctype>
#include <mutex>
#include <optional>
#include <vector>

#include "app/window_url.h"
#include "core/logsetup.h"
#include "core/notify.h"
#include "core/paths.h"
#include "platform/env.h"
#include "platform/process_cmdline.h"
#include "base/win32/wstr.h"

namespace ronavi::app::win32 {
namespace {

using wstr::narrow;
using wstr::widen;

// Edge with a fresh profile can take a while before its first window.
constexpr DWORD kFindTimeoutMs = 30000;
constexpr DWORD kFindStepMs = 100;
// Checked this often while the window is up.
constexpr DWORD kWatchStepMs = 500;
// After a close request the window gets this long to go away.
constexpr DWORD kCloseGraceMs = 5000;
// The browser's own processes get this long to end after the window went.
constexpr DWORD kDrainMs = 3000;

const Logger& wlog() {
  static const Logger l{"ronavi.app.window"};
  return l;
}

struct Browser {
  std::wstring exe;
  std::string profile;  // folder name under the data directory
  const char* name;
};

bool is_file(const std::wstring& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The first call counts the terminating null and the second does not, so the resize drops it: for
// "C:\X" n is 5, then 4. An unset variable gives an empty string.
std::wstring env_w(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return L"";
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(name, v.data(), n);
  v.resize(n);
  return v;
}

// The default value of an App Paths key, without surrounding quotes.
std::wstring app_path(HKEY root, const std::wstring& exe_name) {
  std::wstring key = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + exe_name;
  wchar_t buf[MAX_PATH * 2];
  DWORD size = sizeof buf;
  if (RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, nullptr, buf, &size) !=
      ERROR_SUCCESS)
    return L"";
  std::wstring v(buf);
  if (v.size() >= 2 && v.front() == L'"' && v.back() == L'"') v = v.substr(1, v.size() - 2);
  return v;
}

// The first existing file wins: the RONAVI_BROWSER override, then Edge, then Chrome. Within a
// browser the registered App Paths come before the usual install folders, and the user's entry
// before the machine's. An override that points nowhere is logged and the search goes on.
std::optional<Browser> find_browser() {
  if (auto o = platform::env_get("RONAVI_BROWSER"); o && !o->empty()) {
    std::wstring exe = widen(*o);
    if (is_file(exe)) return Browser{exe, "edge-profile", "RONAVI_BROWSER"};
    wlog().warning("window: RONAVI_BROWSER 指向的程序不存在");
  }
  struct Candidate {
    const wchar_t* exe_name;
    const wchar_t* folder;  // under Program Files / LocalAppData
    const char* profile;
    const char* name;
  } const candidates[] = {
      {L"msedge.exe", L"\\Microsoft\\Edge\\Application\\msedge.exe", "edge-profile", "Microsoft Edge"},
      {L"chrome.exe", L"\\Google\\Chrome\\Application\\chrome.exe", "chrome-profile", "Google Chrome"},
  };
  for (const auto& c : candidates) {
    std::vector<std::wstring> tries{app_path(HKEY_CURRENT_USER, c.exe_name), app_path(HKEY_LOCAL_MACHINE, c.exe_name)};
    for (const wchar_t* base : {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"}) {
      std::wstring b = env_w(base);
      if (!b.empty()) tries.push_back(b + c.folder);
    }
    for (const auto& t : tries) {
      if (!t.empty() && is_file(t)) return Browser{t, c.profile, c.name};
    }
  }
  return std::nullopt;
}

std::wstring lower(std::wstring s) {
  for (auto& ch : s) ch = static_cast<wchar_t>(std::towlower(ch));
  return s;
}

// On failure, or when the result does not fit the buffer, the input comes back unchanged.
std::wstring full_path(const std::wstring& p) {
  wchar_t buf[MAX_PATH * 2];
  DWORD n = GetFullPathNameW(p.c_str(), MAX_PATH * 2, buf, nullptr);
  return (n == 0 || n >= MAX_PATH * 2) ? p : std::wstring(buf, n);
}

std::wstring process_image(HANDLE proc) {
  wchar_t buf[MAX_PATH * 2];
  DWORD n = MAX_PATH * 2;
  if (!QueryFullProcessImageNameW(proc, 0, buf, &n)) return L"";
  return std::wstring(buf, n);
}

// The result is ignored because an existing directory also makes the call fail. It creates one
// level only, so run makes the data directory before the profile inside it.
void make_dir(const std::string& p) { CreateDirectoryW(widen(p).c_str(), nullptr); }

class EdgeShell final : public WindowShell {
 public:
  // The event resets itself and stays signalled until a wait takes it, so a close() that comes
  // between two waits is not lost.
  explicit EdgeShell(Browser b) : browser_(std::move(b)), wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~EdgeShell() override {
    if (wake_) CloseHandle(wake_);
  }

  int run(const std::string& url) override {
    std::string profile = paths::in_data_dir(browser_.profile);
    make_dir(paths::data_dir());
    make_dir(profile);
    // Unlike Linux, the address (with the token) is on the browser's
    // command line here: Windows lets no other user read another user's
    // process command line.
    std::vector<std::string> words{narrow(browser_.exe)};
    for (auto& a : app_window_args(url, profile)) words.push_back(std::move(a));
    auto cmd = platform::build_command_line(words);
    if (!cmd) {
      wlog().error("window: 浏览器命令行无法组成");
      return not_opened();
    }
    job_ = CreateJobObjectW(nullptr, nullptr);
    if (job_) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION lim{};
      lim.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      if (!SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &lim, sizeof lim)) {
        CloseHandle(job_);
        job_ = nullptr;
      }
    }
    std::wstring wcmd = widen(*cmd);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(browser_.exe.c_str(), wcmd.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                        &si, &pi)) {
      wlog().error("window: 无法启动 " + std::string(browser_.name) + ": err=" + std::to_string(GetLastError()));
      release_job(false);
      return not_opened();
    }
    if (job_ && !AssignProcessToJobObject(job_, pi.hProcess)) {
      wlog().warning("window: 浏览器进程未能放入作业对象: err=" + std::to_string(GetLastError()));
    }
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    started_pid_ = pi.dwProcessId;
    exe_ = lower(full_path(browser_.exe));

    HWND w = wait_for_window();
    if (!w) {
      wlog().error("window: " + std::string(browser_.name) + " 的窗口没有出现");
      release_job(false);
      return not_opened();
    }
    DWORD owner = 0;
    GetWindowThreadProcessId(w, &owner);
    {
      std::lock_guard lock(mu_);
      hwnd_ = w;
    }
    if (close_requested_) PostMessageW(w, WM_CLOSE, 0, 0);

    // The window is ours until it is gone; the page's event streams closing
    // tells the GUI the same a moment later.
    ULONGLONG close_at = 0;
    for (;;) {
      WaitForSingleObject(wake_, kWatchStepMs);
      if (!still_ours(w, owner)) break;
      if (close_requested_) {
        if (close_at == 0) close_at = GetTickCount64();
        if (GetTickCount64() - close_at > kCloseGraceMs) {
          wlog().warning("window: 窗口未响应关闭,结束浏览器进程");
          break;
        }
      }
    }
    {
      std::lock_guard lock(mu_);
      hwnd_ = nullptr;
    }
    release_job(true);
    return 0;
  }

  void minimize() override {
    // The asynchronous form does not wait for the browser's thread, so a hung browser cannot block
    // the caller.
    if (HWND w = current()) ShowWindowAsync(w, SW_MINIMIZE);
  }

  void close() override {
    // The flag is set before the handle is read. If run stores hwnd_ just after that read, its own
    // check of the flag posts the close message instead.
    close_requested_ = true;
    if (HWND w = current()) PostMessageW(w, WM_CLOSE, 0, 0);
    SetEvent(wake_);
  }

  void present() override {
    HWND w = current();
    if (!w) return;
    if (IsIconic(w)) ShowWindowAsync(w, SW_RESTORE);
    SetForegroundWindow(w);
  }

  bool visible() const override {
    HWND w = current();
    // A minimised window still counts as visible to Windows, so IsIconic has to be asked as well.
    return w && IsWindowVisible(w) && !IsIconic(w);
  }

 private:
  // Returns a copy, and the window can disappear once the lock is released, so callers must cope
  // with a handle that has gone stale.
  HWND current() const {
    std::lock_guard lock(mu_);
    return hwnd_;
  }

  // An owner counts when it is the process we started, runs in our job, or
  // is the same browser executable (the profile's older browser process).
  bool owner_is_ours(DWORD pid) const {
    // Zero is what the callers' variable still holds when the window's process could not be
    // determined.
    if (pid == 0) return false;
    if (pid == started_pid_) return true;
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return false;
    BOOL in_job = FALSE;
    bool ours = job_ && IsProcessInJob(h, job_, &in_job) && in_job;
    if (!ours) ours = lower(full_path(process_image(h))) == exe_;
    CloseHandle(h);
    return ours;
  }

  HWND find_window() const {
    struct Search {
      const EdgeShell* self;
      std::wstring title;
      HWND found;
    } s{this, widen(notify::GUI_WINDOW_TITLE), nullptr};
    // EnumWindows takes a plain function pointer, so the lambda captures nothing and reaches the
    // search state through the LPARAM. The state can live on the stack because the enumeration is
    // over when the call returns. Returning FALSE stops at the first match.
    EnumWindows(
        [](HWND w, LPARAM lp) -> BOOL {
          auto* s = reinterpret_cast<Search*>(lp);
          wchar_t buf[64];
          int n = GetWindowTextW(w, buf, 64);
          // The title is compared first, so that processes are opened only for windows that match.
          // buf holds 63 characters and the terminator, so the expected title must be no longer
          // than that.
          if (n <= 0 || std::wstring(buf, static_cast<size_t>(n)) != s->title) return TRUE;
          DWORD pid = 0;
          GetWindowThreadProcessId(w, &pid);
          if (!s->self->owner_is_ours(pid)) return TRUE;
          s->found = w;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&s));
    return s.found;
  }

  // The browser did not start or never showed our window: without this the
  // user would see nothing at all.
  static int not_opened() {
    MessageBoxW(nullptr, widen("若纳的窗口没能打开:浏览器没有启动,或没有显示窗口。请稍后再打开一次若纳。").c_str(),
                L"若纳", MB_OK | MB_ICONERROR);
    return 1;
  }

  HWND wait_for_window() {
    ULONGLONG start = GetTickCount64();
    while (GetTickCount64() - start < kFindTimeoutMs) {
      // Looked for before the close flag is tested: a window that is already there is returned,
      // and run can then ask it to close instead of ending the browser at once.
      if (HWND w = find_window()) return w;
      if (close_requested_) return nullptr;
      WaitForSingleObject(wake_, kFindStepMs);
    }
    return nullptr;
  }

  static bool still_ours(HWND w, DWORD owner) {
    if (!IsWindow(w)) return false;
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    return pid == owner;  // a reused handle belongs to someone else
  }

  // Lets the browser end by itself for a moment (no "closed unexpectedly"
  // on the next start), then closing the job ends what is left.
  void release_job(bool drain) {
    if (!job_) return;
    if (drain) {
      ULONGLONG start = GetTickCount64();
      while (GetTickCount64() - start < kDrainMs) {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
        // An empty job ends the wait early, and so does a failed query, since nothing could be
        // learned by waiting on.
        if (!QueryInformationJobObject(job_, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr) ||
            info.ActiveProcesses == 0)
          break;
        Sleep(100);
      }
    }
    CloseHandle(job_);
    job_ = nullptr;
  }

  Browser browser_;
  HANDLE wake_;
  HANDLE job_ = nullptr;
  DWORD started_pid_ = 0;
  std::wstring exe_;
  // Guards hwnd_, which run writes and the control methods read; mutable so that const methods can
  // lock it.
  mutable std::mutex mu_;
  HWND hwnd_ = nullptr;
  std::atomic<bool> close_requested_{false};
};

}  // namespace

std::unique_ptr<WindowShell> make_window(std::string* why_not) {
  auto b = find_browser();
  if (!b) {
    if (why_not) *why_not = "找不到 Microsoft Edge 或 Google Chrome";
    wlog().error("window: 找不到 Microsoft Edge 或 Google Chrome,无法打开窗口");
    MessageBoxW(nullptr,
                widen("若纳的窗口需要 Microsoft Edge 浏览器,但这台电脑上没有找到。请安装 Microsoft Edge 后再打开若纳。")
                    .c_str(),
                L"若纳", MB_OK | MB_ICONERROR);
    return nullptr;
  }
  wlog().info(std::string("window: 使用 ") + b->name);
  return std::make_unique<EdgeShell>(std::move(*b));
}

}  // namespace ronavi::app::win32
