#include "app/gui.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "app/api.h"
#include "app/channel.h"
#include "app/feedback_pump.h"
#include "app/filewatcher.h"
#include "app/headless.h"
#include "app/instance.h"
#include "core/crashlog.h"
#include "core/logsetup.h"
#include "core/notify.h"
#include "core/paths.h"
#include "base/files.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/gui_desktop.h"
#include "platform/http.h"
#include "platform/ports.h"

namespace ronavi::app::gui {
namespace {

const Logger log_{"ronavi.app.gui"};

// Background work may not keep the process alive: after the loop ends,
// this long is given for an orderly stop; then the process ends anyway.
constexpr auto SHUTDOWN_GRACE = std::chrono::seconds(5);

void register_quietly(const platform::Ports& ports) {
  // Results not checked: failures leave toasts without the app identity.
  try {
    notify::register_protocol(ports);
  } catch (...) {
  }
  try {
    notify::register_aumid(ports);
  } catch (...) {
  }
  try {
    notify::ensure_shortcut_aumid(ports);
  } catch (...) {
  }
}

// Ends the process if the orderly stop takes longer than the grace time.
class ShutdownWatchdog {
 public:
  explicit ShutdownWatchdog(int status) : state_(std::make_shared<State>()) {
    std::thread([st = state_, status] {
      std::unique_lock lk(st->mu);
      if (st->cv.wait_for(lk, SHUTDOWN_GRACE, [&] { return st->done; })) return;
      log_.warning("gui: 后台任务没能及时停下,直接退出");
      std::fflush(nullptr);
      std::_Exit(status);
    }).detach();
  }
  ~ShutdownWatchdog() {
    std::lock_guard lk(state_->mu);
    state_->done = true;
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace

const char* const PENDING_VIEW_NAME = "pending_view.json";

Json launch_object(const std::string& view, const std::string& open_route) {
  if (view.empty() && open_route.empty()) return nullptr;
  Json o = Json::object();
  if (!view.empty()) o["view"] = view;
  if (!open_route.empty()) o["open_route"] = open_route;
  return o;
}

std::string pending_view_bytes(double ts, const std::string& view, const std::string& open_route) {
  Json o = Json::object();
  o["ts"] = ts;
  if (!view.empty()) o["view"] = view;
  if (!open_route.empty()) o["open_route"] = open_route;
  return json::dump_compact(o, true);
}

void forward_deep_link(const platform::Ports& ports, const std::string& view, const std::string& open_route) {
  try {
    files::write_in_place(files::u8path(paths::in_data_dir(PENDING_VIEW_NAME)),
                          pending_view_bytes(ports.clock.now(), view, open_route));
  } catch (const std::exception& e) {
    log_.warning(std::string("gui: 深链转发落盘失败: ") + e.what());
  }
  std::string err;
  switch (platform::activate_window(notify::GUI_WINDOW_TITLE, &err)) {
    case platform::ActivateResult::foreground_refused:
      log_.info("gui: 前台切换被系统拒绝(仅任务栏闪烁),视图仍会经深链生效");
      break;
    case platform::ActivateResult::failed:
      log_.warning("gui: 激活已有窗口失败: " + err);
      break;
    default:
      break;
  }
}

// The process's one bridge object (see run).
app::RonaviApi* g_live_api = nullptr;

int run(const platform::Ports& ports, const std::string& view, const std::string& open_route, const Options& options) {
  crashlog::install("gui");
  // Taken before anything needs a display, so a second start works headless.
  app::SingleInstance lock;
  if (!lock.acquire()) {
    log_.info("gui: 已有实例在跑,本次启动退出");
    if (!view.empty() || !open_route.empty()) forward_deep_link(ports, view, open_route);
    // Someone at a shell would otherwise see nothing happen.
    if (platform::stderr_is_terminal()) std::fprintf(stderr, "若纳已经在运行\n");
    return 0;
  }
  register_quietly(ports);

  std::string index = files::u8string(files::u8path(paths::static_dir()) / "index.html");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(files::u8path(index), ec)) {
    log_.error("gui: 找不到前端 " + index);
    const char* text = "前端资源缺失(app/static),请重新安装若纳。";
    if (options.no_window)
      std::fprintf(stderr, "ronavi: %s\n", text);
    else
      platform::show_error_message(text, "若纳");
    lock.release();
    return 1;
  }

  std::shared_ptr<app::WindowShell> shell;
  if (options.no_window) {
    shell = std::make_shared<app::HeadlessShell>(options.print_line);
  } else {
    std::string why = "这个版本还没有窗口界面";
    if (options.window_factory) shell = options.window_factory(&why);
    if (!shell) {
      std::fprintf(stderr, "ronavi: 开不了窗口(%s),可以用 --no-window 启动\n", why.c_str());
      lock.release();
      return 2;
    }
  }

  // Held to the end of the process: a call still running after the grace
  // time must not find it destroyed. A global keeps it reachable, so leak
  // checkers leave it alone.
  auto* api = new app::RonaviApi(ports);
  g_live_api = api;
  api->attach_window(shell);

  app::ChannelOptions copt;
  copt.static_dir = paths::static_dir();
  copt.launch = launch_object(view, open_route);
  // Shared with the event sink: threads the bridge started may still emit
  // after the loop ended (into a stopped channel, which drops it).
  auto channel = std::make_shared<app::Channel>([api](const std::string& m, const Json& p) { return api->call(m, p); },
                                                app::RonaviApi::is_page_method, copt);
  if (!channel->start()) {
    log_.error("gui: 本地通道起不来: " + channel->error_text());
    std::fprintf(stderr, "ronavi: 本地通道起不来(%s)\n", channel->error_text().c_str());
    lock.release();
    return 1;
  }
  std::weak_ptr<app::WindowShell> weak_shell = shell;
  api->set_event_sink([channel, weak_shell](const std::string& type, const Json& payload) {
    channel->emit(type, payload);
    // A launch handed over by a second start: bring the window forward.
    if (type == "launch")
      if (auto s = weak_shell.lock()) s->present();
  });
  log_.info("gui: 通道就绪 127.0.0.1:" + std::to_string(channel->port()));

  app::FileWatcher watcher(*api);
  watcher.start();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread reconcile = crashlog::spawn("ronavi-startup-align", [api] { api->startup_reconcile(); });
  std::thread patrol = crashlog::spawn("ronavi-task-patrol", [api, stop] { api->task_patrol_loop(*stop); });
  app::pump_feedback_async(2.5, ports);

  int rc = 0;
  auto finish = [&] {
    ShutdownWatchdog watchdog(0);
    watcher.stop();
    *stop = true;
    channel->stop();
    if (patrol.joinable()) patrol.join();
    if (reconcile.joinable()) reconcile.join();
    lock.release();
  };
  try {
    rc = shell->run(channel->url());
  } catch (...) {
    finish();
    throw;
  }
  finish();
  // A window that never opened is not a normal end: the shell has told the
  // user, and the exit status says so too.
  return rc;
}

}  // namespace ronavi::app::gui
