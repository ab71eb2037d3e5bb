#include "app/filewatcher.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/api.h"
#include "app/entry.h"
#include "app/feedback_pump.h"
#include "core/config.h"
#include "core/detect.h"
#include "core/crashlog.h"
#include "core/logsetup.h"
#include "core/logstore.h"
#include "core/notify.h"
#include "core/paths.h"
#include "core/runstate.h"
#include "base/files.h"
#include "base/timeutil.h"
#include "core/wifictl.h"
#include "platform/clock.h"
#include "platform/ports.h"

namespace ronavi::app {
namespace {

namespace fs = std::filesystem;
const Logger LOG{"ronavi.app.filewatcher"};

// A hand-off is a few dozen bytes; anything far larger is not one.
constexpr std::uintmax_t PENDING_VIEW_MAX_BYTES = 64 * 1024;

// Empty when the time cannot be read, which the checks treat as no change. The number is only
// compared for equality, so the clock's epoch does not matter.
std::optional<long long> mtime_of(const std::string& path) {
  std::error_code ec;
  auto t = fs::last_write_time(files::u8path(path), ec);
  if (ec) return std::nullopt;
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// The page's word for the network state the run left.
std::optional<detect::ProbeState> net_of(const ensure::RunState& state) {
  if (!state.last_net_state) return std::nullopt;
  switch (*state.last_net_state) {
    case ensure::NetState::up:
      return detect::ProbeState::logged_in;
    case ensure::NetState::down:
      return detect::ProbeState::unreachable;
    case ensure::NetState::failed:
      return detect::ProbeState::not_logged_in;
  }
  return std::nullopt;
}

bool one_of(const std::vector<std::string>& list, const std::string& v) {
  for (const auto& x : list)
    if (x == v) return true;
  return false;
}

}  // namespace

// Queued feedback goes out soon after the network is back.
void pump_feedback_on_reconnect(RonaviApi& api) {
  const ApiOptions& o = api.options();
  if (!o.spawn) return pump_feedback_async(0.5, api.ports());
  o.spawn("ronavi-fb-pump", [ports = api.ports()] { pump_feedback(0.5, ports); });
}

struct FileWatcher::Impl {
  explicit Impl(RonaviApi& a) : api(a) {}
  RonaviApi& api;

  const platform::Clock& clock() const { return api.ports().clock; }

  // Thread-private state.
  std::map<std::string, std::optional<long long>> seen;
  size_t today_count = 0;
  std::optional<double> last_fb_pump;  // monotonic
  std::optional<detect::ProbeState> last_net;

  // The thread and its stop flag.
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::thread thread;

  std::string today() const { return timeutil::date_str(clock().now()); }

  void prime() {
    seen["config"] = mtime_of(paths::config_path());
    // The timestamp is taken before the content. A write between the two then shows up as a change
    // on the next poll; in the reverse order it would be missed.
    seen["state"] = mtime_of(paths::state_path());
    last_net = net_of(ensure::load_state());
    today_count = logstore::read_day(today()).size();
  }

  void check_config() {
    auto m = mtime_of(paths::config_path());
    if (!m || m == seen["config"]) return;
    seen["config"] = m;
    const config::Config cfg = config::typed(config::load());
    api.emit("schedule:changed", Json{{"master", cfg.master}, {"trigger_time", cfg.trigger_time}});
  }

  void check_state() {
    auto m = mtime_of(paths::state_path());
    if (!m || m == seen["state"]) return;
    seen["state"] = m;
    std::optional<detect::ProbeState> net = net_of(ensure::load_state());
    if (!net || net == last_net) return;
    last_net = net;
    std::optional<std::string> ssid = wifictl::current_ssid(api.ports());
    api.emit("net:state", Json{{"state", detect::to_text(*net)}, {"ssid", ssid ? Json(*ssid) : Json(nullptr)}});
    if (*net == detect::ProbeState::logged_in) maybe_pump_feedback();
  }

  void maybe_pump_feedback() {
    // Monotonic time keeps the gap correct when the wall clock is adjusted.
    double now = clock().monotonic();
    if (last_fb_pump && now - *last_fb_pump < FEEDBACK_PUMP_GAP_S) return;
    // Noted before the pump starts, so a failed delivery also has to wait out the gap.
    last_fb_pump = now;
    pump_feedback_on_reconnect(api);
  }

  void check_day_log() {
    std::vector<Json> entries = logstore::read_day(today());
    for (size_t i = today_count; i < entries.size(); ++i)
      api.emit("log:appended", Json{{"day_label", "今天"}, {"entry", entries[i]}});
    today_count = entries.size();  // also when smaller: a new day
  }

  void check_pending_view() {
    fs::path p = files::u8path(paths::in_data_dir(PENDING_VIEW_NAME));
    std::error_code ec;
    if (!fs::exists(p, ec) || ec) return;
    auto size = fs::file_size(p, ec);
    std::optional<std::string> bytes;
    if (!ec && size <= PENDING_VIEW_MAX_BYTES) bytes = files::read(p);
    // A hand-off is used once; one that cannot be removed is not used at all.
    if (!files::remove_quietly(p) || !bytes) return;
    auto doc = json::parse(*bytes);
    if (!doc || !doc->is_object()) return;
    double ts = 0;
    if (auto it = doc->find("ts"); it != doc->end() && !it->is_null()) {
      if (!it->is_number()) return;
      ts = it->get<double>();
    }
    if (clock().now() - ts > PENDING_VIEW_TTL) return;
    Json launch = Json::object();
    if (auto it = doc->find("view"); it != doc->end() && it->is_string() && one_of(entry::VIEWS(), *it))
      launch["view"] = *it;
    if (auto it = doc->find("open_route"); it != doc->end() && it->is_string() && one_of(notify::OPEN_ROUTES(), *it))
      launch["open_route"] = *it;
    if (launch.empty()) return;
    launch["apply"] = true;
    api.emit("launch", launch);
  }

  void poll_once() {
    // All four checks share one try block: an exception skips the rest of this round, and the next
    // round starts again from the configuration.
    try {
      check_config();
      check_state();
      check_day_log();
      check_pending_view();
    } catch (const std::exception& e) {
      LOG.exception("FileWatcher 轮询异常(继续)", crashlog::format_trace(e));
    } catch (...) {
      LOG.warning("FileWatcher 轮询异常(继续)");
    }
  }

  void loop() {
    std::unique_lock lock(mu);
    for (;;) {
      // The predicate ignores spurious wake-ups and returns at once if stop was requested before
      // the wait began.
      cv.wait_for(lock, std::chrono::duration<double>(WATCH_INTERVAL), [this] { return stopping; });
      if (stopping) return;
      // Polling runs unlocked, so stop can set its flag while a poll is still busy with files or
      // event handlers.
      lock.unlock();
      poll_once();
      lock.lock();
    }
  }
};

FileWatcher::FileWatcher(RonaviApi& api) : impl_(std::make_unique<Impl>(api)) {}

// The thread uses a raw pointer to the implementation, so it has to be stopped before that is
// destroyed.
FileWatcher::~FileWatcher() { stop(); }

void FileWatcher::prime() {
  try {
    impl_->prime();
  } catch (const std::exception& e) {
    LOG.warning(std::string("FileWatcher 起步读取失败: ") + e.what());
  }
}

void FileWatcher::poll_once() { impl_->poll_once(); }

void FileWatcher::start() {
  // A second start while the thread is still held does nothing.
  if (impl_->thread.joinable()) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = false;
  }
  // Must precede the thread, since it writes the unlocked baseline. A failed read is only logged,
  // and watching starts anyway.
  prime();
  Impl* im = impl_.get();
  impl_->thread = crashlog::spawn("ronavi-filewatcher", [im] { im->loop(); });
}

void FileWatcher::stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  if (impl_->thread.joinable()) {
    // A thread cannot join itself, so a stop called from within an event handler on the watcher
    // thread detaches it. The loop then ends at its next look at the flag.
    if (impl_->thread.get_id() == std::this_thread::get_id())
      impl_->thread.detach();
    else
      impl_->thread.join();
  }
}

}  // namespace ronavi::app
