#pragma once
#include <string>

namespace ronavi::platform {
// Names the calling thread for debuggers and process lists (at most 15
// bytes show on Linux). Best effort; never fails.
void set_thread_name(const std::string& name);
}  // namespace ronavi::platform
