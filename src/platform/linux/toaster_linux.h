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
  // org.freedesktop.Notifications.Notify on the session bus.
  PrimaryResult primary(const ToastRequest& req) override;
  // notify-send.
  FallbackResult fallback(const ToastRequest& req) override;
  // None here: the core keeps the notice as a warning line in its log.
  LastResortResult last_resort(const std::string& title, const std::string& message) override;
  bool window_present() override;

 private:
  ProcessRunner& runner();
  ProcessRunner* runner_;
};

// Drops the cached bus connection (tests that restart the bus).
void reset_bus_connection();

}  // namespace ronavi::platform::linux_desktop
