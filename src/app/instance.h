#pragma once
// One GUI per user session. Windows: the named mutex "Local\Ronavi-GUI"
// (the installer checks the same name); Linux: flock on a lock file in
// $XDG_RUNTIME_DIR, else in the data directory.

#include <cstdint>
#include <functional>
#include <string>

namespace ronavi::app {

// The name the lock uses on this platform: the mutex name on Windows, the
// lock file's path on Linux.
std::string default_lock_name();

class SingleInstance {
 public:
  // The operations that make and close the lock object (tests pass their
  // own). `create` returns a handle (platform::NO_LOCK_HANDLE: none) and
  // sets the system's last error.
  struct Ops {
    std::function<std::intptr_t(const std::string& name, unsigned long& last_error)> create;
    std::function<bool(std::intptr_t handle)> close;
  };
  static Ops system_ops();

  SingleInstance();  // default_lock_name(), system_ops()
  SingleInstance(std::string name, Ops ops);
  ~SingleInstance();  // releases
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True when this process now holds the lock. A failed attempt never keeps
  // a handle (error 183: another holder; the handle is closed at once).
  bool acquire();
  void release();
  bool held() const { return handle_ != -1; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  Ops ops_;
  std::intptr_t handle_ = -1;
};

}  // namespace ronavi::app
