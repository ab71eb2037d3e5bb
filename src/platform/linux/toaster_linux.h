#pragma once
// The Linux notice backend, exposed so tests can give it a process double.

#include <string>

#include "platform/process.h"
#include "platform/toaster.h"

namespace ronavi::platform::linux_desktop {

class LinuxToaster : public Toaster {
 public:
  // `runner` starts notify-send and the click handler (nullptr: the system's).
  explicit LinuxToaster(ProcessRunner* runner = nullptr) : runner_(runner) {}
  // org.freedesktop.Notifications.Notify on the session bus, then
  // notify-send; nothing after that (the core keeps the notice in its log).
  Delivery show(const Notice& notice) override;
  bool window_present() override;

 private:
  Attempt via_bus(const Notice& notice);
  Attempt via_notify_send(const Notice& notice);
  ProcessRunner& runner();
  ProcessRunner* runner_;
};

// Drops the cached bus connection (tests that restart the bus).
void reset_bus_connection();

}  // namespace ronavi::platform::linux_desktop
