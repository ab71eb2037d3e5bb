#pragma once
// Starting a program that outlives us (the installer): its own session /
// process group, no console, no inherited handles, and its process id.

#include <string>
#include <vector>

namespace ronavi::platform {

struct DetachedStart {
  enum class Status {
    started,
    missing,      // nothing at that path
    refused,      // the system (or security software) would not start it
    failed,       // any other failure
    unavailable,  // nothing here can install it (Linux: no pkexec / apt-get, no graphical session)
  };
  Status status = Status::failed;
  long pid = 0;
  std::string error;  // the system's words, for the log
};

// Starts `program` with no arguments. Never throws.
DetachedStart start_detached(const std::string& program);

#ifndef _WIN32
// Starts argv[0], searched on PATH, with the rest as its arguments (no
// shell), the same way. Never throws.
DetachedStart start_detached_command(const std::vector<std::string>& argv);
// A program of that name is on PATH and executable.
bool on_path(const std::string& name);
#endif

}  // namespace ronavi::platform
