// Notices on a Linux desktop: org.freedesktop.Notifications over sd-bus,
// notify-send as the out-of-process fallback, and the published window state
// of the GUI for presence.

#include "platform/linux/toaster_linux.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/xml.h"
#include "platform/env.h"
#include "base/fs.h"
#include "platform/linux/session_bus.h"
#include "platform/linux/window_state.h"

namespace ronavi::platform {
namespace linux_desktop {
namespace {

using linux_backend::BusError;
using linux_backend::BusPtr;
using linux_backend::MessagePtr;

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr double kCallTimeoutS = 2;
constexpr double kLockQueryTimeoutS = 0.5;
constexpr double kFallbackTimeoutS = 10;

// Errors that say the service or the bus is not there (as opposed to a
// server that answered and refused). Local failures of the connection
// carry sd-bus's "System.Error.E..." names.
bool absent_or_transport(const BusError& e) {
  std::string n = e.name();
  if (n.empty() || n.starts_with("System.Error.")) return true;
  static const char* const kinds[] = {"ServiceUnknown", "NameHasNoOwner", "NoReply",   "Timeout",     "TimedOut",
                                      "Disconnected",   "NoServer",       "NoNetwork", "AccessDenied"};
  for (const char* k : kinds)
    if (n == std::string("org.freedesktop.DBus.Error.") + k) return true;
  return false;
}

void open_launch(const std::string& launch, ProcessRunner* runner) {
  // The program itself is the protocol's handler; starting it directly does
  // not depend on the desktop's handler database being up to date.
  std::string exe = executable_path();
  std::vector<std::string> argv =
      exe.empty() ? std::vector<std::string>{"xdg-open", launch} : std::vector<std::string>{exe, launch};
  try {
    runner->spawn_detached(argv);
  } catch (...) {
  }
}

struct Pending {
  std::string launch;
  ProcessRunner* runner = nullptr;
  std::string server;  // unique bus name of the server that took the notice
};

// One connection per process: the server sends click signals back to the
// connection that asked for the notice, so the same one stays open. Every
// use of it holds Notices::mu (an sd-bus connection is not thread-safe).
struct Connection {
  BusPtr bus;
  int wake_fd = -1;  // tells the listener to dispatch what a call left queued
  bool listening = false;
  bool dropped = false;
  std::map<uint32_t, Pending> pending;  // notice id -> what its click opens
  std::vector<Pending> to_open;         // clicked, to be started outside the lock
  ~Connection() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  void wake() const {
    uint64_t one = 1;
    if (listening && wake_fd >= 0 && ::write(wake_fd, &one, sizeof one) < 0) {
    }
  }
};

struct Notices {
  std::mutex mu;
  std::shared_ptr<Connection> conn;
};

Notices& notices() {
  static Notices* n = new Notices;  // never destroyed: the listener may outlive main
  return *n;
}

// The live connection, made when there is none; null with `err`. Holds mu.
Connection* connection(std::string& err) {
  Notices& n = notices();
  if (n.conn && (n.conn->dropped || sd_bus_is_open(n.conn->bus.get()) <= 0)) {
    n.conn->dropped = true;
    n.conn->wake();
    n.conn.reset();
  }
  if (!n.conn) {
    BusPtr bus = linux_backend::open_session_bus(kCallTimeoutS, err);
    if (!bus) return nullptr;
    auto c = std::make_shared<Connection>();
    c->bus = std::move(bus);
    n.conn = std::move(c);
  }
  return n.conn.get();
}

// A click or a close of one of our notices. Runs in the listener, mu held.
int on_signal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* c = static_cast<Connection*>(userdata);
  uint32_t id = 0;
  const char* action = "";
  if (sd_bus_message_is_signal(m, kName, "ActionInvoked")) {
    if (sd_bus_message_read(m, "us", &id, &action) <= 0) return 0;
  } else if (sd_bus_message_is_signal(m, kName, "NotificationClosed")) {
    uint32_t reason = 0;
    if (sd_bus_message_read(m, "uu", &id, &reason) <= 0) return 0;
  } else {
    return 0;
  }
  auto it = c->pending.find(id);
  const char* sender = sd_bus_message_get_sender(m);
  // Only the server that took the notice speaks for it.
  if (it == c->pending.end() || !sender || it->second.server != sender) return 0;
  if (std::string(action) == "default") c->to_open.push_back(it->second);
  c->pending.erase(it);
  return 0;
}

int ms_until(uint64_t usec_monotonic) {
  if (usec_monotonic == UINT64_MAX) return -1;
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
  if (usec_monotonic <= now) return 0;
  uint64_t ms = (usec_monotonic - now + 999) / 1000;
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

// Dispatches the connection's signals until it is dropped or goes away.
void listen(std::shared_ptr<Connection> c) {
  std::unique_lock lock(notices().mu);
  sd_bus* bus = c->bus.get();
  while (!c->dropped) {
    int r;
    while ((r = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (r < 0) {
      c->dropped = true;  // the next notice connects again
      break;
    }
    std::vector<Pending> opens;
    opens.swap(c->to_open);
    uint64_t until = UINT64_MAX;
    sd_bus_get_timeout(bus, &until);
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {c->wake_fd, POLLIN, 0}};
    int wait_ms = ms_until(until);
    lock.unlock();
    for (const auto& p : opens) open_launch(p.launch, p.runner);
    if (::poll(fds, 2, wait_ms) > 0 && (fds[1].revents & POLLIN)) {
      uint64_t n = 0;
      if (::read(c->wake_fd, &n, sizeof n) < 0) {
      }
    }
    lock.lock();
  }
  c->listening = false;
}

// Subscribes to the click signals and starts their thread, once per
// connection. It lives as long as the connection: in the GUI a click opens
// its view at any time; a short keep-online run ends soon and its clicks
// then go nowhere. The subscriptions go out before the Notify that follows,
// so the bus has them before any click can happen. Holds mu.
void ensure_listener(const std::shared_ptr<Connection>& c) {
  if (c->listening) return;
  if (c->wake_fd < 0) c->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c->wake_fd < 0) return;
  for (const char* sig : {"ActionInvoked", "NotificationClosed"})
    if (sd_bus_match_signal_async(c->bus.get(), nullptr, nullptr, kPath, kName, sig, on_signal, nullptr, c.get()) < 0)
      return;
  try {
    std::thread(listen, c).detach();
    c->listening = true;
  } catch (const std::system_error&) {
  }
}

// A call on the shared connection; the reply, or null with `err` and the
// return code in `rc`. Holds mu.
MessagePtr call(Connection& c, MessagePtr m, int built, double timeout_s, BusError& err, int& rc) {
  if (!m || built < 0) {
    rc = built < 0 ? built : -ENOMEM;
    sd_bus_error_set_errno(err.get(), rc);
    return nullptr;
  }
  sd_bus_message* reply = nullptr;
  rc = sd_bus_call(c.bus.get(), m.get(), linux_backend::to_usec(timeout_s), err.get(), &reply);
  c.wake();
  return rc >= 0 ? MessagePtr(reply) : nullptr;
}

std::vector<std::string> capabilities(Connection& c, BusError& err) {
  std::vector<std::string> caps;
  int rc = 0;
  MessagePtr reply = call(c, linux_backend::new_method_call(c.bus.get(), kName, kPath, kName, "GetCapabilities"), 0,
                          kCallTimeoutS, err, rc);
  char** list = nullptr;
  if (!reply) return caps;
  if (sd_bus_message_read_strv(reply.get(), &list) < 0) return caps;
  for (char** p = list; p && *p; ++p) {
    caps.emplace_back(*p);
    std::free(*p);
  }
  std::free(list);
  return caps;
}

bool has(const std::vector<std::string>& v, const char* s) {
  for (const auto& x : v)
    if (x == s) return true;
  return false;
}

// --- published window state ---------------------------------------------------

std::string proc_start_time(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');  // the command name may hold blanks and ')'
  if (close == std::string::npos) return "";
  std::istringstream rest(all.substr(close + 1));
  std::string field;
  // Fields after the name start at 3 (state); the start time is field 22.
  for (int i = 3; i <= 22; ++i)
    if (!(rest >> field)) return "";
  return field;
}

// Unknown lock state counts as locked; no screen saver service: not locked.
bool session_locked() {
  std::lock_guard lock(notices().mu);
  std::string err;
  Connection* c = connection(err);
  if (!c) return true;
  constexpr const char* kSaver = "org.freedesktop.ScreenSaver";
  BusError e;
  int rc = 0;
  MessagePtr reply = call(
      *c, linux_backend::new_method_call(c->bus.get(), kSaver, "/org/freedesktop/ScreenSaver", kSaver, "GetActive"), 0,
      kLockQueryTimeoutS, e, rc);
  if (!reply) return !linux_backend::service_absent(e);
  int active = 0;
  if (sd_bus_message_read(reply.get(), "b", &active) <= 0) return true;
  return active != 0;
}

}  // namespace

std::string window_state_path() {
  auto rt = env_get("XDG_RUNTIME_DIR");
  if (!rt || rt->empty()) return "";
  return *rt + "/ronavi/gui-window.json";
}

bool publish_window_state(bool shown, bool minimized) {
  std::string path = window_state_path();
  if (path.empty()) return false;
  std::string dir = path.substr(0, path.rfind('/'));
  ::mkdir(dir.c_str(), 0700);
  long pid = static_cast<long>(::getpid());
  nlohmann::ordered_json j{{"pid", pid}, {"start", proc_start_time(pid)}, {"shown", shown}, {"minimized", minimized}};
  std::string tmp = path + ".tmp." + std::to_string(pid);
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << j.dump();
    if (!f) return false;
  }
  try {
    files::replace_file(tmp, path);
  } catch (...) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

void clear_window_state() {
  std::string path = window_state_path();
  if (!path.empty()) ::unlink(path.c_str());
}

bool window_state_shown() {
  try {
    std::string path = window_state_path();
    if (path.empty()) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
    std::ifstream f(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto parsed = json::parse(text);
    if (!parsed) return false;
    const Json& j = *parsed;
    if (!j.is_object() || !j.value("shown", false) || j.value("minimized", true)) return false;
    if (!j.contains("pid") || !j["pid"].is_number_integer()) return false;
    long pid = j["pid"].get<long>();
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
    std::string start = j.value("start", std::string());
    return !start.empty() && start == proc_start_time(pid);
  } catch (...) {
    return false;
  }
}

void reset_bus_connection() {
  Notices& n = notices();
  std::lock_guard lock(n.mu);
  if (n.conn) {
    n.conn->dropped = true;
    n.conn->wake();
  }
  n.conn.reset();
}

ProcessRunner& LinuxToaster::runner() { return runner_ ? *runner_ : system_process_runner(); }

Attempt LinuxToaster::via_bus(const Notice& notice) {
  Attempt out{Channel::service, "D-Bus", Outcome::failed, "", -1};
  Notices& n = notices();
  std::lock_guard lock(n.mu);
  std::string err;
  Connection* c = connection(err);
  if (!c) {
    out.detail = err;
    return out;
  }
  BusError e;
  std::vector<std::string> caps = capabilities(*c, e);
  if (sd_bus_error_is_set(e.get()) && absent_or_transport(e)) {
    out.detail = "通知服务没应答(GetCapabilities): " + e.text("未知错误");
    return out;
  }
  // A server that is there but answers GetCapabilities with an error (a
  // minimal one may not have it) still takes Notify: no actions, no markup.
  bool click = notice.clickable && has(caps, "actions");
  if (click) ensure_listener(n.conn);

  // A server that reads markup would take "<" and "&" in the text as tags.
  std::string body = has(caps, "body-markup") ? xml::escape(notice.message) : notice.message;
  MessagePtr m = linux_backend::new_method_call(c->bus.get(), kName, kPath, kName, "Notify");
  int built = m ? sd_bus_message_append(m.get(), "susss", "若纳", 0u, "", notice.title.c_str(), body.c_str()) : -ENOMEM;
  if (built >= 0 && click) built = sd_bus_message_append(m.get(), "as", 2, "default", "打开若纳");
  if (built >= 0 && !click) built = sd_bus_message_append(m.get(), "as", 0);
  if (built >= 0) built = sd_bus_message_append(m.get(), "a{sv}i", 1, "desktop-entry", "s", "ronavi", -1);
  BusError ne;
  int rc = 0;
  MessagePtr reply = call(*c, std::move(m), built, kCallTimeoutS, ne, rc);
  if (!reply) {
    if (rc == -ETIMEDOUT) {
      // The server owns the name and has the notice, it is only slow to say
      // so; notify-send would hand that same server a second copy.
      out.outcome = Outcome::unanswered;
    } else if (absent_or_transport(ne)) {
      out.detail = "通知服务没应答(Notify): " + ne.text("未知错误");
    } else {
      out.outcome = Outcome::refused;
      out.detail = ne.text("未知错误");
    }
    return out;
  }
  uint32_t id = 0;
  const char* server = sd_bus_message_get_sender(reply.get());
  if (sd_bus_message_read(reply.get(), "u", &id) > 0 && click && server)
    c->pending[id] = Pending{notice.launch, &runner(), server};
  out.outcome = Outcome::shown;
  return out;
}

Attempt LinuxToaster::via_notify_send(const Notice& notice) {
  Attempt out{Channel::helper, "notify-send", Outcome::failed, "", -1};
  // "--" ends the options: a title that begins with "-" stays a title.
  ProcessResult r = runner().run(
      {"notify-send", "--app-name=若纳", "--hint=string:desktop-entry:ronavi", "--", notice.title, notice.message},
      kFallbackTimeoutS);
  if (!r.started) {
    out.detail = "notify-send 无法启动";
  } else if (r.timed_out) {
    out.detail = "notify-send 超时";
  } else if (r.exit_code != 0) {
    out.outcome = Outcome::exited;
    out.exit_code = r.exit_code;
    out.detail = r.err;
  } else {
    out.outcome = Outcome::handed_over;
  }
  return out;
}

Delivery LinuxToaster::show(const Notice& notice) {
  Delivery d;
  Outcome first = d.attempt(Channel::service, "D-Bus", [&] { return via_bus(notice); });
  // Refused: notify-send would hand the same server the same notice.
  if (d.delivered_by || first == Outcome::refused) return d;
  d.attempt(Channel::helper, "notify-send", [&] { return via_notify_send(notice); });
  return d;
}

bool LinuxToaster::window_present() {
  try {
    return window_state_shown() && !session_locked();
  } catch (...) {
    return false;
  }
}

}  // namespace linux_desktop

Toaster& system_toaster() {
  static linux_desktop::LinuxToaster* t = new linux_desktop::LinuxToaster();
  return *t;
}

}  // namespace ronavi::platform
