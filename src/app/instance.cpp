#include "app/instance.h"

#include <filesystem>
#include <system_error>

#include "core/logsetup.h"
#include "core/paths.h"
#include "base/files.h"
#include "platform/env.h"
#include "platform/instance_lock.h"

namespace ronavi::app {
namespace {
const Logger log_{"ronavi.app.instance"};
}

// The data directory only when the session has no runtime folder.
std::string default_lock_name() { return platform::instance_lock_name(paths::data_dir()); }

SingleInstance::Ops SingleInstance::system_ops() {
  return {platform::instance_lock_create, platform::instance_lock_close};
}

SingleInstance::SingleInstance() : SingleInstance(default_lock_name(), system_ops()) {}

SingleInstance::SingleInstance(std::string name, Ops ops) : name_(std::move(name)), ops_(std::move(ops)) {}

SingleInstance::~SingleInstance() { release(); }

bool SingleInstance::acquire() {
  // A repeat call must not create again: it could find this process's own lock and report another
  // holder.
  if (held()) return true;
  unsigned long err = 0;
  std::intptr_t h = ops_.create(name_, err);
  if (h == platform::NO_LOCK_HANDLE) {
    log_.error("CreateMutex 失败: err=" + std::to_string(err));
    return false;
  }
  // A valid handle alone doesn't prove ownership, since creating an existing mutex also returns
  // one; the error value decides.
  if (err == platform::LOCK_ALREADY_EXISTS) {
    ops_.close(h);
    return false;
  }
  handle_ = h;
  return true;
}

void SingleInstance::release() {
  if (!held()) return;
  if (!ops_.close(handle_)) log_.warning("CloseHandle 失败");
  // Cleared even when closing failed, so the destructor after an explicit release() doesn't close
  // the same handle twice.
  handle_ = -1;
}

}  // namespace ronavi::app
