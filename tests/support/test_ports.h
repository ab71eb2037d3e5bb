#pragma once
// The program's ports for a test. Every port starts as the double held
// here (a pinned clock whose sleeper only advances it, an HTTP client that
// refuses every request, empty WiFi, task, credential and notice doubles);
// use() puts another port in the place of one, a real one included.
// ports() (or the conversion) gives the struct the modules take; it refers
// to this object, which must outlive it.

#include <string>

#include "core/notify.h"
#include "platform/ports.h"
#include "support/fake_clock.h"
#include "support/fake_notify_ports.h"
#include "support/fake_ports.h"
#include "support/fake_taskstore.h"
#include "support/fake_vault_ports.h"
#include "support/scripted_http.h"

namespace ronavi::test {

class TestPorts {
 public:
  FakeClock clock;
  FakeSleeper sleeper{&clock};
  ScriptedHttp http;
  FakeSystemInfo sys;
  FakeWlan wlan;
  FakeTaskStore tasks;
  FakeToaster toaster;
  FakeRegistration registration;
  MemoryCredentialStore credentials;
  MemoryDataProtector protector;
  FakeDesktop desktop;
  std::string executable;  // the running program's path the tasks see

  TestPorts() = default;
  // The given ports in place of the doubles: TestPorts(http, wlan, clock).
  template <class... Port>
  requires(sizeof...(Port) > 0) explicit TestPorts(Port&... ports) { (use(ports), ...); }
  TestPorts(const TestPorts&) = delete;
  TestPorts& operator=(const TestPorts&) = delete;

  TestPorts& use(const platform::Clock& p) { return set(clock_, p); }
  TestPorts& use(platform::Sleeper& p) { return set(sleeper_, p); }
  TestPorts& use(platform::HttpClient& p) { return set(http_, p); }
  TestPorts& use(platform::SystemInfo& p) { return set(sys_, p); }
  TestPorts& use(platform::Wlan& p) { return set(wlan_, p); }
  TestPorts& use(platform::TaskStore& p) { return set(tasks_, p); }
  TestPorts& use(platform::Toaster& p) { return set(toaster_, p); }
  TestPorts& use(platform::Registration& p) { return set(registration_, p); }
  TestPorts& use(platform::CredentialStore& p) { return set(credentials_, p); }
  TestPorts& use(platform::DataProtector& p) { return set(protector_, p); }
  TestPorts& use(platform::Desktop& p) { return set(desktop_, p); }

  platform::Ports ports() const {
    return {*clock_,   *sleeper_,      *http_,        *sys_,       *wlan_,    *tasks_,
            *toaster_, *registration_, *credentials_, *protector_, *desktop_, executable};
  }
  // Implicit: a test passes it wherever a module takes its ports.
  operator platform::Ports() const { return ports(); }

 private:
  template <class Port>
  TestPorts& set(Port*& slot, Port& port) {
    slot = &port;
    return *this;
  }

  const platform::Clock* clock_ = &clock;
  platform::Sleeper* sleeper_ = &sleeper;
  platform::HttpClient* http_ = &http;
  platform::SystemInfo* sys_ = &sys;
  platform::Wlan* wlan_ = &wlan;
  platform::TaskStore* tasks_ = &tasks;
  platform::Toaster* toaster_ = &toaster;
  platform::Registration* registration_ = &registration;
  platform::CredentialStore* credentials_ = &credentials;
  platform::DataProtector* protector_ = &protector;
  platform::Desktop* desktop_ = &desktop;
};

// Ports whose toaster, registration and clock are the given ones, with the
// in-process ledger of direct notices empty for the scope.
struct NotifyPortsScope : TestPorts {
  NotifyPortsScope(platform::Toaster* t, platform::Registration* r, const platform::Clock* c) {
    use(*t).use(*r).use(*c);
    notify::reset_direct_ledger();
  }
  ~NotifyPortsScope() { notify::reset_direct_ledger(); }
};

}  // namespace ronavi::test
