// ProcessRunner over CreateProcessW: no console window, a command line
// quoted from the argument list so no argument can split into others, pipes
// drained by helper threads, and a time limit enforced through a job object
// (TerminateProcess on the child when the job cannot be had).

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <map>

#include "platform/process.h"
#include "platform/process_cmdline.h"
#include "base/win32/wstr.h"

namespace ronavi::platform {
namespace {

using wstr::widen;

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE x) : h(x == INVALID_HANDLE_VALUE ? nullptr : x) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h) CloseHandle(h);
    h = nullptr;
  }
};

std::wstring upper(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

// Our environment with `extra` added or replaced (names compare without
// case, as Windows does), sorted, double-NUL terminated.
std::wstring build_env_block(const std::map<std::string, std::string>& extra) {
  std::map<std::wstring, std::wstring> vars;  // upper-case name -> "Name=value"
  std::vector<std::wstring> drive_vars;       // "=C:=C:\..." entries keep their place
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
      std::wstring kv(p);
      if (kv[0] == L'=') {
        drive_vars.push_back(kv);
        continue;
      }
      auto eq = kv.find(L'=');
      vars[upper(kv.substr(0, eq))] = kv;
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [k, v] : extra) {
    std::wstring wk = widen(k);
    vars[upper(wk)] = wk + L"=" + widen(v);
  }
  std::wstring out;
  for (const auto& d : drive_vars) out += d + L'\0';
  for (const auto& [k, kv] : vars) out += kv + L'\0';
  out += L'\0';
  return out;
}

// One pipe end served by a thread of its own: reading into `text`, or
// writing `text` and then closing the end.
struct PipeJob {
  HANDLE pipe = nullptr;
  std::string text;
};

DWORD WINAPI drain(void* arg) {
  auto* job = static_cast<PipeJob*>(arg);
  char buf[8192];
  DWORD n = 0;
  while (ReadFile(job->pipe, buf, sizeof buf, &n, nullptr) && n > 0) job->text.append(buf, n);
  return 0;
}

DWORD WINAPI feed(void* arg) {
  auto* job = static_cast<PipeJob*>(arg);
  size_t off = 0;
  while (off < job->text.size()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(job->text.size() - off, 1 << 16));
    if (!WriteFile(job->pipe, job->text.data() + off, chunk, &n, nullptr)) break;
    off += n;
  }
  CloseHandle(job->pipe);
  job->pipe = nullptr;
  return 0;
}

bool make_pipe(Handle& read_end, Handle& write_end) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) return false;
  read_end.h = r;
  write_end.h = w;
  return true;
}

class Win32ProcessRunner final : public ProcessRunner {
 public:
  ProcessResult run(const std::vector<std::string>& argv, double timeout_s, std::string_view input,
                    const std::map<std::string, std::string>& env) override {
    ProcessResult res;
    auto cmdline = build_command_line(argv);
    if (!cmdline) return res;
    std::wstring wcmd = widen(*cmdline);

    Handle in_r, in_w, out_r, out_w, err_r, err_w;
    if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) return res;
    // Our ends stay ours.
    SetHandleInformation(in_w.h, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_r.h, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_r.h, HANDLE_FLAG_INHERIT, 0);

    // Only the three child ends are inherited, even while other threads
    // start processes of their own.
    HANDLE inherit[3] = {in_r.h, out_w.h, err_w.h};
    SIZE_T attr_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<char> attr_buf(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    bool have_attrs = InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) &&
                      UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit,
                                                nullptr, nullptr);

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = have_attrs ? sizeof si : sizeof si.StartupInfo;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in_r.h;
    si.StartupInfo.hStdOutput = out_w.h;
    si.StartupInfo.hStdError = err_w.h;
    si.lpAttributeList = have_attrs ? attrs : nullptr;

    std::wstring envblock = build_env_block(env);
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
    if (have_attrs) flags |= EXTENDED_STARTUPINFO_PRESENT;
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(nullptr, wcmd.data(), nullptr, nullptr, TRUE, flags, envblock.data(), nullptr,
                             &si.StartupInfo, &pi);
    if (have_attrs) DeleteProcThreadAttributeList(attrs);
    if (!ok) return res;
    res.started = true;
    Handle proc(pi.hProcess), thread(pi.hThread);

    // A job lets a time-out take down whatever the child started as well.
    // Closing it kills nothing: what a child leaves running on purpose stays.
    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (job.h && !AssignProcessToJobObject(job.h, proc.h)) job.reset();
    ResumeThread(thread.h);
    in_r.reset();
    out_w.reset();
    err_w.reset();

    PipeJob out_job{out_r.h, {}}, err_job{err_r.h, {}}, in_job{in_w.h, std::string(input)};
    in_w.h = nullptr;  // the feeder closes it
    Handle t_out(CreateThread(nullptr, 0, drain, &out_job, 0, nullptr));
    Handle t_err(CreateThread(nullptr, 0, drain, &err_job, 0, nullptr));
    Handle t_in(CreateThread(nullptr, 0, feed, &in_job, 0, nullptr));
    if (!t_in.h) feed(&in_job);

    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long long>(std::max(0.0, timeout_s) * 1000));
    auto left_ms = [&] {
      auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      return static_cast<DWORD>(std::max<long long>(0, d.count()));
    };
    DWORD w = WaitForSingleObject(proc.h, left_ms());
    if (w != WAIT_OBJECT_0) {
      res.timed_out = true;
      if (job.h) TerminateJobObject(job.h, 1);
      TerminateProcess(proc.h, 1);
      WaitForSingleObject(proc.h, 5000);
    } else {
      DWORD code = 0;
      GetExitCodeProcess(proc.h, &code);
      res.exit_code = static_cast<int>(code);
    }
    // Descendants may still hold the output pipes: wait for the rest of the
    // time limit, then end them so the readers see the end of the pipes.
    auto pipes_done = [&] {
      DWORD avail = 0;
      return !PeekNamedPipe(out_r.h, nullptr, 0, nullptr, &avail, nullptr) &&
             !PeekNamedPipe(err_r.h, nullptr, 0, nullptr, &avail, nullptr);
    };
    while (!pipes_done() && left_ms() > 0) Sleep(10);
    if (!pipes_done()) {
      if (job.h) TerminateJobObject(job.h, 1);
      if (t_out.h) CancelSynchronousIo(t_out.h);
      if (t_err.h) CancelSynchronousIo(t_err.h);
    }
    // A child that never read its input leaves the feeder blocked: the
    // process is gone by now, so its end of the pipe is closed.
    for (HANDLE t : {t_in.h, t_out.h, t_err.h})
      if (t) WaitForSingleObject(t, INFINITE);
    if (!t_out.h) drain(&out_job);
    if (!t_err.h) drain(&err_job);
    res.out = std::move(out_job.text);
    res.err = std::move(err_job.text);
    return res;
  }

  bool spawn_detached(const std::vector<std::string>& argv) override {
    auto cmdline = build_command_line(argv);
    if (!cmdline) return false;
    std::wstring wcmd = widen(*cmdline);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
    // Out of our job when we are in one, so the child outlives us.
    BOOL ok = CreateProcessW(nullptr, wcmd.data(), nullptr, nullptr, FALSE, flags | CREATE_BREAKAWAY_FROM_JOB, nullptr,
                             nullptr, &si, &pi);
    if (!ok) ok = CreateProcessW(nullptr, wcmd.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi);
    if (!ok) return false;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
  }
};

}  // namespace

ProcessRunner& system_process_runner() {
  static Win32ProcessRunner runner;
  return runner;
}

}  // namespace ronavi::platform
