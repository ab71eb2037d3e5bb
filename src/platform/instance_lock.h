#pragma once
// The named object behind the GUI's single-instance lock.
//
// Windows: CreateMutexW(no security attributes, not owned, name); the
// handle is not inherited, and Windows frees the mutex when the process
// ends. Linux: `name` is a lock file; it is opened (created 0600,
// close-on-exec, so no child keeps it) and flock()ed without waiting; the
// kernel drops the lock when the process ends, a crash included.

#include <cstdint>
#include <string>

namespace ronavi::platform {

constexpr std::intptr_t NO_LOCK_HANDLE = -1;
// What CreateMutexW reports for a mutex that existed already; the Linux
// backend reports the same for a lock file another process holds (and
// still hands back its descriptor, which the caller closes).
constexpr unsigned long LOCK_ALREADY_EXISTS = 183;

// The name of the GUI's lock, one per login session. Windows: the mutex
// "Local\Ronavi-GUI". Linux: "ronavi-gui.lock" in $XDG_RUNTIME_DIR, else in
// `fallback_dir` (created private to the user when missing).
std::string instance_lock_name(const std::string& fallback_dir);

// NO_LOCK_HANDLE on failure; `last_error` is the system's error code.
std::intptr_t instance_lock_create(const std::string& name, unsigned long& last_error);
bool instance_lock_close(std::intptr_t handle);

}  // namespace ronavi::platform
