#pragma once
// The Windows notice backend, exposed so tests can give it doubles.

#include <string>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/toaster.h"

namespace ronavi::platform::win32 {

class Win32Toaster : public Toaster {
 public:
  // nullptr: the system's runner and sleeper.
  explicit Win32Toaster(ProcessRunner* runner = nullptr, Sleeper* sleeper = nullptr)
      : runner_(runner), sleeper_(sleeper) {}
  // WinRT toast in-process, with the wait for its Failed event.
  PrimaryResult primary(const ToastRequest& req) override;
  // The same toast through powershell.
  FallbackResult fallback(const ToastRequest& req) override;
  // A balloon from a temporary notification-area icon.
  LastResortResult last_resort(const std::string& title, const std::string& message) override;
  bool window_present() override;

 private:
  ProcessRunner* runner_;
  Sleeper* sleeper_;
};

// The balloon's text fields: at most `max_units` UTF-16 units, cut by code
// points and never inside a surrogate pair.
std::wstring cut_field(const std::string& utf8, size_t max_code_points, size_t max_units);

}  // namespace ronavi::platform::win32
