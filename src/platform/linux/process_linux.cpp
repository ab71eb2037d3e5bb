// ProcessRunner over posix_spawnp: pipes for the three standard streams, a
// poll loop that drains both outputs while feeding input, and a time limit
// enforced by killing the child's own process group.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include "platform/linux/spawn_linux.h"
#include "platform/process.h"

extern char** environ;

namespace ronavi::platform {
namespace {

double steady_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Owns one descriptor. Minus one means closed, which the loop in run also reads as "this stream is
// finished". Copying is off because two owners would close the same number twice, and the second
// close could hit an unrelated file that had reused it.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The environment handed to the child: ours, with `extra` added or replaced.
std::vector<std::string> build_env(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    std::string key(kv.substr(0, eq));
    // An inherited PATH is skipped when extra has its own, so the child never sees two entries of
    // one name, where getenv would usually find the inherited one first.
    if (extra.count(key)) continue;
    out.emplace_back(kv);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

// The pointers borrow the strings' storage, so v must outlive the result and stay unchanged. The
// closing null is how posix_spawnp finds the end of the list.
std::vector<char*> c_array(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Blocks SIGPIPE on this thread while we write to a child that may have gone,
// and drops any SIGPIPE that became pending meanwhile.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    sigset_t pending;
    sigpending(&pending);
    // If SIGPIPE was blocked before, a pending one may be the caller's and is left alone.
    // Otherwise it must be taken before the old mask returns, or it would be delivered then.
    if (sigismember(&pending, SIGPIPE) && !sigismember(&old_, SIGPIPE)) {
      struct timespec zero {};
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_{}, old_{};
};

// An exit with 3 gives 3; death by SIGKILL, signal 9, gives -9.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

class PosixProcessRunner final : public ProcessRunner {
 public:
  ProcessResult run(const std::vector<std::string>& argv, double timeout_s, std::string_view input,
                    const std::map<std::string, std::string>& env) override {
    ProcessResult res;
    if (argv.empty() || argv[0].empty()) return res;

    int in_p[2], out_p[2], err_p[2];
    // Close-on-exec keeps these ends out of the child, whose dup2 copies lose the flag. A child
    // that inherited the write end of its own input would never read end of file.
    if (::pipe2(in_p, O_CLOEXEC) != 0) return res;
    Fd in_r(in_p[0]), in_w(in_p[1]);
    if (::pipe2(out_p, O_CLOEXEC) != 0) return res;
    Fd out_r(out_p[0]), out_w(out_p[1]);
    if (::pipe2(err_p, O_CLOEXEC) != 0) return res;
    Fd err_r(err_p[0]), err_w(err_p[1]);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
    posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Own process group, so a time-out kills whatever the child started too.
    posix_spawnattr_setpgroup(&attr, 0);
    linux_impl::reset_signals(attr, POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> args(argv.begin(), argv.end());
    auto cargs = c_array(args);
    std::vector<std::string> envs = build_env(env);
    auto cenv = c_array(envs);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0].c_str(), &fa, &attr, cargs.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return res;
    res.started = true;

    // The child has its copies now. An output's write end left open here would keep read from ever
    // reporting end of file.
    in_r.reset();
    out_w.reset();
    err_w.reset();
    ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
    size_t written = 0;
    if (input.empty()) in_w.reset();

    SigpipeGuard guard;
    // A limit of zero or less puts the deadline at this moment, so the first pass ends the loop
    // rather than waiting forever.
    const double deadline = steady_now() + (timeout_s > 0 ? timeout_s : 0);
    bool exited = false;
    int status = 0;
    char buf[8192];
    while (true) {
      if (!exited) {
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) exited = true;
      }
      // Exit alone is not enough: output written just before it may still sit in the pipes.
      if (exited && out_r.fd < 0 && err_r.fd < 0) break;
      double left = deadline - steady_now();
      if (left <= 0) {
        // A child that has exited but left a descendant holding its output
        // open finished in time; the descendant is killed below all the same.
        res.timed_out = !exited;
        ::kill(-pid, SIGKILL);
        break;
      }
      pollfd fds[3];
      int n = 0;
      if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
      if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
      if (in_w.fd >= 0) fds[n++] = {in_w.fd, POLLOUT, 0};
      // Outputs closed but the child not yet reaped: check again shortly.
      int wait_ms = static_cast<int>(left * 1000) + 1;
      // An exit does not wake poll, so once an output is closed the wait is capped: with 4 s left,
      // 4001 ms becomes 10.
      if (n == 0 || out_r.fd < 0 || err_r.fd < 0) wait_ms = std::min(wait_ms, 10);
      int pr = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
      if (pr < 0 && errno != EINTR) break;
      for (int i = 0; i < n && pr > 0; ++i) {
        if (!fds[i].revents) continue;
        if (fds[i].fd == in_w.fd) {
          // The pipe may take only part: if 65536 of 100000 bytes go in, the next round offers the
          // remaining 34464.
          ssize_t k = ::write(in_w.fd, input.data() + written, input.size() - written);
          if (k > 0) written += static_cast<size_t>(k);
          if ((k < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size() ||
              (fds[i].revents & (POLLERR | POLLHUP)))
            in_w.reset();
          continue;
        }
        Fd& src = fds[i].fd == out_r.fd ? out_r : err_r;
        std::string& dst = fds[i].fd == out_r.fd ? res.out : res.err;
        // One read a round is enough, since poll reports the stream again while bytes remain.
        ssize_t k = ::read(src.fd, buf, sizeof buf);
        if (k > 0)
          dst.append(buf, static_cast<size_t>(k));
        else if (k == 0 || (errno != EAGAIN && errno != EINTR))
          src.reset();
      }
    }
    if (res.timed_out) ::kill(pid, SIGKILL);
    // Reached unreaped after a time-out or a failed poll. Waiting here leaves no zombie and fills
    // status before it is decoded.
    if (!exited) {
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    // Death by signal 1 also decodes to -1, so timed_out is what tells the two apart.
    res.exit_code = res.timed_out ? -1 : decode_status(status);
    return res;
  }

  bool spawn_detached(const std::vector<std::string>& argv) override {
    if (argv.empty() || argv[0].empty()) return false;
    return linux_impl::start_in_new_session(argv, true).status == DetachedStart::Status::started;
  }
};

}  // namespace

ProcessRunner& system_process_runner() {
  static PosixProcessRunner runner;
  return runner;
}

}  // namespace ronavi::platform
