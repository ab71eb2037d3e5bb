#pragma once
// posix_spawn pieces shared by the Linux process backends.

#include <spawn.h>

#include <string>
#include <vector>

#include "platform/detached.h"

namespace ronavi::platform::linux_impl {

// An empty signal mask and default dispositions in the child, whatever
// ours are, plus `flags` (POSIX_SPAWN_SETSID, _SETPGROUP, ...).
void reset_signals(posix_spawnattr_t& attr, short flags);

// Starts argv (argv[0] looked up on PATH when `search_path`) in a new
// session with standard handles on /dev/null and no other handle of ours.
// A short-lived middle process does the spawn, so the program is
// re-parented to init and never left a zombie here; it hands the pid back
// on a pipe.
DetachedStart start_in_new_session(const std::vector<std::string>& argv, bool search_path);

// A start as above, then up to `watch_s` seconds for the program's end.
struct WatchedStart {
  DetachedStart start;
  bool ended = false;  // it ended within the watch
  int exit_code = -1;  // its exit status when it ended; -1 when a signal ended it
};
// The middle process does the watching: a program still running after the
// watch is left to run on, re-parented to init like any other.
WatchedStart start_and_watch(const std::vector<std::string>& argv, bool search_path, double watch_s);

}  // namespace ronavi::platform::linux_impl
