#pragma once
// A bridge object over doubles: a fresh data directory, a pinned clock whose
// sleeper only advances it, WiFi / system / task-store / credential / toast
// doubles, the portal simulator on loopback, and every event recorded.
// Background threads run inline, at once, on the calling thread.

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/api.h"
#include "app/bridge.h"
#include "core/config.h"
#include "core/crashlog.h"
#include "core/logsetup.h"
#include "core/logstore.h"
#include "core/scheduler.h"
#include "base/timeutil.h"
#include "core/vault.h"
#include "platform/desktop.h"
#include "platform/http.h"
#include "platform/env.h"
#include "support/fake_clock.h"
#include "support/fake_notify_ports.h"
#include "support/fake_ports.h"
#include "support/fake_taskstore.h"
#include "support/fake_vault_ports.h"
#include "support/test_ports.h"
#include "support/portal_fixture.h"
#include "support/temp_dir.h"

namespace ronavi::test {

// A sleeper that advances the clock and may act at a given sleep.
class HookSleeper : public platform::Sleeper {
 public:
  explicit HookSleeper(FakeClock& c) : clock(c) {}
  void sleep(double s) override {
    sleeps.push_back(s);
    // Zero and negative sleeps are recorded without moving the clock. The hook runs after the
    // advance, so it sees the time at which the sleep ends.
    if (s > 0) clock.advance(s);
    if (on_sleep) on_sleep(s);
  }
  double total() const {
    double t = 0;
    for (double s : sleeps) t += s;
    return t;
  }
  FakeClock& clock;
  std::vector<double> sleeps;
  std::function<void(double)> on_sleep;
};

struct Event {
  std::string type;
  Json payload;
};

class BridgeWorld {
 public:
  TempDataDir dir;
  LogCapture logs;
  TestPorts ports;  // the real HTTP client (towards the portal simulator), doubles for the rest
  FakeClock& clock = ports.clock;
  HookSleeper sleeper{clock};
  FakeWlan& wlan = ports.wlan;
  FakeSystemInfo& sys = ports.sys;
  FakeTaskStore& store = ports.tasks;
  FakeDesktop& desktop = ports.desktop;
  MemoryCredentialStore& creds = ports.credentials;
  MemoryDataProtector& protector = ports.protector;
  FakeToaster& toaster = ports.toaster;
  FakeRegistration& registration = ports.registration;
  PortalFixture portal;
  std::vector<std::string> spawned;  // thread names, in start order
  std::unique_ptr<app::RonaviApi> api;

  BridgeWorld() {
    notify::reset_direct_ledger();
    clock.set(local_at(2026, 12, 21, 8, 0));
    ports.use(sleeper).use(platform::system_http_client());
    logstore::set_clock(&clock);
    logsetup::set_clock(&clock);
    crashlog::set_clock(&clock);
    exe_ = dir / "app" / "ronavi";
    std::filesystem::create_directories(exe_.parent_path());
    std::ofstream(exe_) << "x";
    wlan.ssid = "CampusNet";
    ports.executable = exe_.string();
    app::ApiOptions o;
    o.wifi.temp_dir = (dir / "tmp").string();
    o.spawn = [this](const std::string& name, std::function<void()> body) {
      spawned.push_back(name);
      body();
    };
    api = std::make_unique<app::RonaviApi>(ports, o);
    api->set_event_sink([this](const std::string& type, const Json& payload) {
      std::lock_guard lock(mu_);
      events.push_back({type, payload});
    });
  }
  ~BridgeWorld() {
    api.reset();
    notify::reset_direct_ledger();
    logstore::set_clock(nullptr);
    logsetup::set_clock(nullptr);
    crashlog::set_clock(nullptr);
  }

  app::Bridge& bridge() { return api->impl(); }
  Json call(const std::string& m, const Json& payload = nullptr) { return api->call(m, payload); }

  // Saves the configuration: the portal simulator's address plus `patch`.
  Json configure(const Json& patch = Json::object()) {
    Json cfg = config::load();
    cfg["url"] = portal.base_url();
    cfg["server_name"] = "127.0.0.1";
    for (auto it = patch.begin(); it != patch.end(); ++it) cfg[it.key()] = it.value();
    return config::save(cfg);
  }
  // A configured account with its password stored.
  Json set_up(const std::string& uid, const std::string& pw, Json patch = Json::object()) {
    vault::set_password(ports, uid, pw);
    patch["uid"] = uid;
    return configure(patch);
  }

  std::vector<Event> events_of(const std::string& type) {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (const auto& e : events)
      if (e.type == type) out.push_back(e);
    return out;
  }
  std::vector<Json> payloads(const std::string& type) {
    std::vector<Json> out;
    // The lock is taken inside events_of; locking here as well would deadlock, since std::mutex is
    // not recursive.
    for (const auto& e : events_of(type)) out.push_back(e.payload);
    return out;
  }
  void clear_events() {
    std::lock_guard lock(mu_);
    events.clear();
  }

  std::vector<Event> events;

 private:
  std::mutex mu_;
  std::filesystem::path exe_;
};

}  // namespace ronavi::test
