// Notices on a Linux desktop: org.freedesktop.Notifications over GDBus,
// notify-send as the out-of-process fallback, and the published window state
// of the GUI for presence.

#include "platform/linux/toaster_linux.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "platform/env.h"
#include "base/fs.h"
#include "platform/linux/window_state.h"
#include "platform/linux/gio_runtime.h"

namespace ronavi::platform {
namespace linux_desktop {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kCallTimeoutMs = 2000;
constexpr double kFallbackTimeoutS = 10;

std::string take_error(GError* e) {
  if (!e) return "未知错误";
  g_dbus_error_strip_remote_error(e);
  std::string m = e->message ? e->message : "未知错误";
  g_error_free(e);
  return m;
}

// Errors that say the service or the bus is not there (as opposed to a
// server that answered and refused).
bool absent_or_transport(const GError* e) {
  if (!g_dbus_error_is_remote_error(e)) return true;
  gchar* name = g_dbus_error_get_remote_error(e);
  std::string n = name ? name : "";
  g_free(name);
  static const char* const kinds[] = {"ServiceUnknown", "NameHasNoOwner", "NoReply", "Timeout", "TimedOut",
                                      "Disconnected", "NoServer", "NoNetwork", "AccessDenied"};
  for (const char* k : kinds)
    if (n == std::string("org.freedesktop.DBus.Error.") + k) return true;
  return false;
}

// The session bus, connected directly (never through an auto-launched bus).
GDBusConnection* connect_session_bus(std::string& err) {
  if (!linux_backend::gio_ready()) {
    err = "GLib/GIO 加载失败";
    return nullptr;
  }
  std::string address;
  if (auto a = env_get("DBUS_SESSION_BUS_ADDRESS"); a && !a->empty()) {
    address = *a;
  } else if (auto rt = env_get("XDG_RUNTIME_DIR"); rt && !rt->empty()) {
    std::string sock = *rt + "/bus";
    struct stat st {};
    if (::stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      gchar* esc = g_dbus_address_escape_value(sock.c_str());
      address = std::string("unix:path=") + esc;
      g_free(esc);
    }
  }
  if (address.empty()) {
    err = "没有会话总线(DBUS_SESSION_BUS_ADDRESS 未设置)";
    return nullptr;
  }
  GError* e = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  if (!c) {
    err = "会话总线连不上: " + take_error(e);
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return c;
}

// One connection per process: the server sends click signals back to the
// connection that asked for the notice, so the same one must stay open.
struct Bus {
  std::mutex mu;
  GDBusConnection* conn = nullptr;
  bool listening = false;
  struct Pending {
    std::string launch;
    ProcessRunner* runner;
  };
  std::map<guint32, Pending> pending;  // notice id -> what its click opens
};

Bus& bus() {
  static Bus* b = new Bus;  // never destroyed: the listener may outlive main
  return *b;
}

// Returns a new reference, or nullptr with `err`.
GDBusConnection* shared_connection(std::string& err) {
  Bus& b = bus();
  std::lock_guard lock(b.mu);
  if (b.conn && g_dbus_connection_is_closed(b.conn)) {
    g_object_unref(b.conn);
    b.conn = nullptr;
    b.listening = false;
    b.pending.clear();
  }
  if (!b.conn) b.conn = connect_session_bus(err);
  return b.conn ? G_DBUS_CONNECTION(g_object_ref(b.conn)) : nullptr;
}

void open_launch(const std::string& launch, ProcessRunner* runner) {
  // The program itself is the protocol's handler; starting it directly does
  // not depend on the desktop's handler database being up to date.
  std::string exe = executable_path();
  std::vector<std::string> argv = exe.empty() ? std::vector<std::string>{"xdg-open", launch}
                                              : std::vector<std::string>{exe, launch};
  try {
    runner->spawn_detached(argv);
  } catch (...) {
  }
}

void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant* params,
               gpointer) {
  Bus& b = bus();
  guint32 id = 0;
  std::string action;
  if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    const gchar* a = nullptr;
    g_variant_get(params, "(u&s)", &id, &a);
    action = a ? a : "";
  } else if (g_strcmp0(signal, "NotificationClosed") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    guint32 reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
  } else {
    return;
  }
  Bus::Pending p;
  {
    std::lock_guard lock(b.mu);
    auto it = b.pending.find(id);
    if (it == b.pending.end()) return;
    p = it->second;
    b.pending.erase(it);
  }
  if (action == "default") open_launch(p.launch, p.runner);
}

// Starts the thread that receives click signals, once per connection. It
// lives as long as the process: in the GUI a click opens its view at any
// time; a short keep-online run ends soon and its clicks then go nowhere.
void ensure_listener(GDBusConnection* conn) {
  Bus& b = bus();
  {
    std::lock_guard lock(b.mu);
    if (b.listening) return;
    b.listening = true;
  }
  auto ready = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto done = std::make_shared<bool>(false);
  g_object_ref(conn);
  std::thread([conn, ready, done] {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    for (const char* sig : {"ActionInvoked", "NotificationClosed"})
      g_dbus_connection_signal_subscribe(conn, kName, kName, sig, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal,
                                         nullptr, nullptr);
    {
      std::lock_guard lock(ready->first);
      *done = true;
    }
    ready->second.notify_all();
    GMainLoop* loop = g_main_loop_new(ctx, FALSE);
    g_main_loop_run(loop);
  }).detach();
  std::unique_lock lock(ready->first);
  ready->second.wait_for(lock, std::chrono::seconds(2), [&] { return *done; });
}

std::vector<std::string> capabilities(GDBusConnection* c, GError** e) {
  std::vector<std::string> caps;
  GVariant* r = g_dbus_connection_call_sync(c, kName, kPath, kName, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, e);
  if (!r) return caps;
  GVariantIter* it = nullptr;
  const gchar* s = nullptr;
  g_variant_get(r, "(as)", &it);
  while (g_variant_iter_loop(it, "&s", &s)) caps.emplace_back(s);
  g_variant_iter_free(it);
  g_variant_unref(r);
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
  std::string err;
  GDBusConnection* c = shared_connection(err);
  if (!c) return true;
  GError* e = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                            "org.freedesktop.ScreenSaver", "GetActive", nullptr, G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, &e);
  g_object_unref(c);
  if (!r) {
    bool no_service = false;
    if (g_dbus_error_is_remote_error(e)) {
      gchar* name = g_dbus_error_get_remote_error(e);
      std::string n = name ? name : "";
      g_free(name);
      no_service = n == "org.freedesktop.DBus.Error.ServiceUnknown" || n == "org.freedesktop.DBus.Error.NameHasNoOwner";
    }
    g_error_free(e);
    return !no_service;
  }
  gboolean active = FALSE;
  g_variant_get(r, "(b)", &active);
  g_variant_unref(r);
  return active;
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
    replace_file(tmp, path);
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
  Bus& b = bus();
  std::lock_guard lock(b.mu);
  if (b.conn) g_object_unref(b.conn);
  b.conn = nullptr;
  b.listening = false;
  b.pending.clear();
}

ProcessRunner& LinuxToaster::runner() { return runner_ ? *runner_ : system_process_runner(); }

PrimaryResult LinuxToaster::primary(const ToastRequest& req) {
  PrimaryResult out;
  std::string err;
  GDBusConnection* c = shared_connection(err);
  if (!c) {
    out.error = err;
    return out;
  }
  GError* e = nullptr;
  std::vector<std::string> caps = capabilities(c, &e);
  if (e && absent_or_transport(e)) {
    out.error = "通知服务没应答(GetCapabilities): " + take_error(e);
    g_object_unref(c);
    return out;
  }
  // A server that is there but answers GetCapabilities with an error (a
  // minimal one may not have it) still takes Notify: no actions, no markup.
  if (e) g_clear_error(&e);
  bool click = req.clickable && has(caps, "actions");
  if (click) ensure_listener(c);

  // A server that reads markup would take "<" and "&" in the text as tags.
  std::string body = req.message;
  if (has(caps, "body-markup")) {
    gchar* esc = g_markup_escape_text(req.message.c_str(), -1);
    body = esc;
    g_free(esc);
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  if (click) {
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "打开若纳");
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("ronavi"));
  GVariant* params = g_variant_new("(susssasa{sv}i)", "若纳", 0u, "", req.title.c_str(), body.c_str(), &actions, &hints,
                                   -1);
  // Hold the lock across the call so a click cannot arrive before its id is known.
  Bus& b = bus();
  std::unique_lock lock(b.mu, std::defer_lock);
  if (click) lock.lock();
  GVariant* r = g_dbus_connection_call_sync(c, kName, kPath, kName, "Notify", params, G_VARIANT_TYPE("(u)"),
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &e);
  g_object_unref(c);
  if (!r) {
    if (lock.owns_lock()) lock.unlock();
    if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
      // The server owns the name and has the notice, it is only slow to say
      // so; notify-send would hand that same server a second copy.
      g_clear_error(&e);
      static const Logger l{"ronavi.core.notify"};
      l.warning("notify: 通知服务 2 秒内没回应 Notify,按已送达处理(不再用 notify-send 重发)");
      out.outcome = PrimaryOutcome::delivered;
      return out;
    }
    bool absent = absent_or_transport(e);
    std::string m = take_error(e);
    if (absent) {
      out.error = "通知服务没应答(Notify): " + m;
    } else {
      out.outcome = PrimaryOutcome::rejected;
      out.error = m;
    }
    return out;
  }
  guint32 id = 0;
  g_variant_get(r, "(u)", &id);
  g_variant_unref(r);
  if (click) b.pending[id] = Bus::Pending{req.launch, &runner()};
  out.outcome = PrimaryOutcome::delivered;
  return out;
}

FallbackResult LinuxToaster::fallback(const ToastRequest& req) {
  FallbackResult out;
  try {
    // "--" ends the options: a title that begins with "-" stays a title.
    ProcessResult r = runner().run(
        {"notify-send", "--app-name=若纳", "--hint=string:desktop-entry:ronavi", "--", req.title, req.message},
        kFallbackTimeoutS);
    if (!r.started) {
      out.detail = "notify-send 无法启动";
    } else if (r.timed_out) {
      out.detail = "notify-send 超时";
    } else if (r.exit_code != 0) {
      out.kind = FallbackResult::failed;
      out.exit_code = r.exit_code;
      out.detail = r.err;
    } else {
      out.kind = FallbackResult::ok;
    }
  } catch (const std::exception& e) {
    out.detail = e.what();
  }
  return out;
}

LastResortResult LinuxToaster::last_resort(const std::string&, const std::string&) {
  return {LastResortResult::none, ""};
}

bool LinuxToaster::window_present() {
  try {
    return window_state_shown() && !session_locked();
  } catch (...) {
    return false;
  }
}

}  // namespace linux_desktop

ToastChannels Toaster::channels() const { return {"D-Bus", "notify-send"}; }

Toaster& system_toaster() {
  static linux_desktop::LinuxToaster* t = new linux_desktop::LinuxToaster();
  return *t;
}

}  // namespace ronavi::platform
