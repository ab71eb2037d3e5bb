#pragma once
// The Windows notice backend, exposed so tests can give it doubles.

#include <optional>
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
  // The toast in-process; when that breaks, the same toast through
  // powershell; when the toast is refused or powershell fails, a balloon.
  Delivery show(const Notice& notice) override;
  bool window_present() override;

  // The chain's steps, virtual so a test can stand in for one the machine
  // lacks. show() records an exception of one as its failed attempt.
  // WinRT toast of `xml`, with the wait for its Failed event; sets
  // `disabled_by` when the notifier's setting holds toasts back.
  virtual Attempt toast_in_process(const std::string& xml, std::optional<std::string>& disabled_by);
  // The same document through powershell (a child with a 10-second limit).
  virtual Attempt toast_via_powershell(const std::string& xml);
  // A balloon from a temporary notification-area icon, for its dwell.
  virtual Attempt balloon(const std::string& title, const std::string& message);

 private:
  ProcessRunner* runner_;
  Sleeper* sleeper_;
};

// The balloon's text fields: at most `max_units` UTF-16 units, cut by code
// points and never inside a surrogate pair.
std::wstring cut_field(const std::string& utf8, size_t max_code_points, size_t max_units);

}  // namespace ronavi::platform::win32
