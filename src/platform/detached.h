#pragma once
// Starting a program that outlives us (the installer): its own session /
// process group, no console, no inherited handles, and its process id.

#include <string>

namespace ronavi::platform {

struct DetachedStart {
  enum class Status {
    started,
    missing,  // nothing at that path
    refused,  // the system (or security software) would not start it
    failed,   // any other failure
  };
  Status status = Status::failed;
  long pid = 0;
  std::string error;  // the system's words, for the log
};

// Starts `program` with no arguments. Never throws.
DetachedStart start_detached(const std::string& program);

}  // namespace ronavi::platform
