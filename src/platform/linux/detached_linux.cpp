// Starting programs that outlive us (the installer, spawn_detached of the
// process runner).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/detached.h"
#include "platform/linux/spawn_linux.h"

// Both spawn calls below pass this on, so the new program inherits our environment as it stands at
// that moment.
extern char** environ;

namespace ronavi::platform {

namespace linux_impl {

// A blocked mask and ignored signals survive exec, so the new program would start with ours. This
// empties the mask and returns the signals to their defaults.
void reset_signals(posix_spawnattr_t& attr, short flags) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // setflags replaces the whole set, so the caller's flags are merged here. Without the two added
  // bits the mask and default set stored above would be ignored.
  posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

namespace {

// The third word from the middle process: how the program ended.
constexpr long kStillRunning = -1;
constexpr long kSignalled = -2;
constexpr long kWatchStepNs = 20 * 1000 * 1000;

}  // namespace

DetachedStart start_in_new_session(const std::vector<std::string>& args, bool search_path) {
  return start_and_watch(args, search_path, 0).start;
}

WatchedStart start_and_watch(const std::vector<std::string>& args, bool search_path, double watch_s) {
  WatchedStart watched;
  DetachedStart& out = watched.start;
  if (args.empty() || args[0].empty()) {
    out.status = DetachedStart::Status::missing;
    return watched;
  }
  const long watch_steps = watch_s > 0 ? static_cast<long>(watch_s * 1e9 / kWatchStepNs) + 1 : 0;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.error = std::strerror(errno);
    return watched;
  }
  // Everything the middle process touches is prepared before the fork.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);  // no handle of ours leaks into it
#endif
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  reset_signals(attr, POSIX_SPAWN_SETSID);

  pid_t mid = ::fork();
  if (mid < 0) {
    out.error = std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return watched;
  }
  if (mid == 0) {
    pid_t pid = 0;
    int rc = search_path ? ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ)
                         : ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
    long msg[3] = {rc, static_cast<long>(pid), kStillRunning};
    // Only async-signal-safe calls here: waitpid and nanosleep.
    for (long step = 0; rc == 0 && step < watch_steps; ++step) {
      int st = 0;
      pid_t done = ::waitpid(pid, &st, WNOHANG);
      if (done == pid) {
        msg[2] = WIFEXITED(st) ? WEXITSTATUS(st) : kSignalled;
        break;
      }
      if (done < 0 && errno != EINTR) break;  // not ours to wait for: it counts as running
      struct timespec pause {
        0, kWatchStepNs
      };
      ::nanosleep(&pause, nullptr);
    }
    ssize_t w = ::write(fds[1], msg, sizeof msg);
    ::_exit(w == sizeof msg ? 0 : 1);
  }
  ::close(fds[1]);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  long msg[3] = {-1, 0, kStillRunning};
  ssize_t got;
  do got = ::read(fds[0], msg, sizeof msg);
  while (got < 0 && errno == EINTR);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != sizeof msg) {
    out.error = "spawn helper failed";
    return watched;
  }
  int rc = static_cast<int>(msg[0]);
  if (rc == 0) {
    out.status = DetachedStart::Status::started;
    out.pid = msg[1];
    watched.ended = msg[2] != kStillRunning;
    watched.exit_code = msg[2] >= 0 ? static_cast<int>(msg[2]) : -1;
    return watched;
  }
  out.error = std::strerror(rc);
  out.status = rc == ENOENT || rc == ENOTDIR                  ? DetachedStart::Status::missing
               : rc == EACCES || rc == EPERM || rc == ENOEXEC ? DetachedStart::Status::refused
                                                              : DetachedStart::Status::failed;
  return watched;
}

}  // namespace linux_impl

DetachedStart start_detached(const std::string& program) {
  if (program.empty()) {
    DetachedStart out;
    out.status = DetachedStart::Status::missing;
    return out;
  }
  // The package arrives as a plain file; it was verified by its digest
  // before anyone asks to start it, so it may become runnable for us.
  struct stat st {};
  // Mode 0644 becomes 0744. A failed chmod is not reported here; the spawn then yields EACCES,
  // hence refused.
  if (::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & S_IXUSR))
    ::chmod(program.c_str(), st.st_mode | S_IXUSR);
  // No PATH search, so the file started is the path just checked.
  return linux_impl::start_in_new_session({program}, false);
}

DetachedStart start_detached_command(const std::vector<std::string>& argv) {
  return linux_impl::start_in_new_session(argv, true);
}

bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path || name.empty() || name.find('/') != std::string::npos) return false;
  std::string_view rest(path);
  while (true) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace ronavi::platform
