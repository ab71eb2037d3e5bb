// `ronavi --watch` on Linux: the kernel's routing socket for links,
// addresses and default routes, logind's PrepareForSleep on the system bus
// for resumes, and a signalfd for stop requests and the pass's end. The
// process sleeps in poll() between events.

#include <errno.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "base/log.h"
#include "core/watch.h"
#include "platform/env.h"
#include "platform/linux/netlink_events.h"

extern char** environ;

namespace ronavi::watch {
namespace {

const Logger& log() {
  static const Logger l{"ronavi.core.watch"};
  return l;
}

double mono() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

class LinuxEvents : public EventSource {
 public:
  LinuxEvents() : exe_(platform::executable_path()) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGCHLD);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    sig_fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    open_netlink();
    open_logind();
  }
  ~LinuxEvents() override {
    if (bus_) sd_bus_flush_close_unref(bus_);
    if (nl_fd_ >= 0) close(nl_fd_);
    if (sig_fd_ >= 0) close(sig_fd_);
  }

  bool ready() const { return sig_fd_ >= 0 && nl_fd_ >= 0; }

  Event wait(double timeout_s) override {
    double deadline = timeout_s < 0 ? -1 : mono() + timeout_s;
    while (true) {
      if (!queued_.empty()) {
        Event e = queued_.front();
        queued_.pop_front();
        return e;
      }
      int ms = -1;
      if (deadline >= 0) ms = static_cast<int>(std::max(0.0, deadline - mono()) * 1000 + 0.999);
      std::vector<pollfd> fds = {{sig_fd_, POLLIN, 0}, {nl_fd_, POLLIN, 0}};
      if (bus_) {
        int ev = sd_bus_get_events(bus_);
        fds.push_back({sd_bus_get_fd(bus_), static_cast<short>(ev > 0 ? ev : POLLIN), 0});
      }
      int n = poll(fds.data(), fds.size(), ms);
      if (n < 0 && errno != EINTR) return Event{Event::stop};  // cannot wait at all: end rather than spin
      if (n == 0) return Event{Event::timeout};
      if (n < 0) continue;
      if (fds[0].revents) read_signals();
      if (fds[1].revents) read_netlink();
      if (bus_ && fds[2].revents) read_bus();
    }
  }

  bool start_pass(const std::string& trigger) override {
    std::vector<std::string> words = {exe_, "--ensure", "--trigger", trigger};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The child starts with the signals as usual, not with our blocked set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe_.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return false;
    child_ = pid;
    return true;
  }

 private:
  void open_netlink() {
    nl_fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (nl_fd_ < 0) return;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = platform::linux_impl::netlink_groups();
    if (bind(nl_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      close(nl_fd_);
      nl_fd_ = -1;
    }
  }

  static int on_prepare_for_sleep(sd_bus_message* m, void* self, sd_bus_error*) {
    int starting = 1;
    if (sd_bus_message_read(m, "b", &starting) >= 0 && !starting)
      static_cast<LinuxEvents*>(self)->queued_.push_back(Event{Event::resume});
    return 0;
  }

  void open_logind() {
    if (sd_bus_open_system(&bus_) < 0) {
      bus_ = nullptr;
      log().info("watch: 没有系统总线,只按网络事件工作(唤醒后登录靠网络事件)");
      return;
    }
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int has = 0;
    int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &err, &reply, "s", "org.freedesktop.login1");
    if (r >= 0) sd_bus_message_read(reply, "b", &has);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    if (r < 0 || !has ||
        sd_bus_match_signal(bus_, nullptr, "org.freedesktop.login1", "/org/freedesktop/login1",
                            "org.freedesktop.login1.Manager", "PrepareForSleep", on_prepare_for_sleep, this) < 0) {
      sd_bus_flush_close_unref(bus_);
      bus_ = nullptr;
      log().info("watch: 系统上没有 logind,只按网络事件工作(唤醒后登录靠网络事件)");
    }
  }

  void read_signals() {
    signalfd_siginfo si;
    while (read(sig_fd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
      if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT) queued_.push_back(Event{Event::stop});
      if (si.ssi_signo == SIGCHLD) reap();
    }
  }

  void reap() {
    int status = 0;
    while (true) {
      pid_t p = waitpid(-1, &status, WNOHANG);
      if (p <= 0) return;
      if (p == child_) {
        child_ = -1;
        queued_.push_back(Event{Event::pass_ended});
      }
    }
  }

  void read_netlink() {
    alignas(nlmsghdr) char buf[16384];
    while (true) {
      ssize_t n = recv(nl_fd_, buf, sizeof buf, 0);
      if (n < 0) {
        // The kernel dropped messages for us: something changed.
        if (errno == ENOBUFS) queued_.push_back(Event{Event::network});
        return;
      }
      if (platform::linux_impl::network_came_up(buf, static_cast<size_t>(n), links_))
        queued_.push_back(Event{Event::network});
    }
  }

  void read_bus() {
    while (sd_bus_process(bus_, nullptr) > 0) {
    }
  }

  std::string exe_;
  int sig_fd_ = -1, nl_fd_ = -1;
  sd_bus* bus_ = nullptr;
  pid_t child_ = -1;
  platform::linux_impl::LinkStates links_;
  std::deque<Event> queued_;
};

}  // namespace

int run_system(const platform::Ports& ports, const std::function<Json()>& load_config) {
  LinuxEvents events;
  if (!events.ready()) {
    log().error("watch: 打不开内核的网络事件接口,退出");
    return 1;
  }
  log().info("watch: 开始监听网络和唤醒事件");
  return run(ports, events, load_config);
}

}  // namespace ronavi::watch
