#pragma once
// The calling thread's stack as text, for crash records and logged errors.
// Frames show functions and offsets (and source lines where the platform
// knows them), never argument or variable values.

#include <string>
#include <typeinfo>
#include <vector>

namespace ronavi::platform {

// Frames of the calling thread, innermost first, without this function and
// the `skip` frames above it. Each entry reads "function+0xoff (module)" or,
// without a symbol, "module+0xoff". At most `max_frames`. Never throws
// (an empty list when the stack cannot be read).
std::vector<std::string> stack_frames(int skip = 0, int max_frames = 48);

// Return addresses of the calling thread, innermost first, without this
// function and the `skip` frames above it: at most `max`, the count written.
// No symbol lookup and no allocation, so cheap enough for every throw.
int capture_addresses(void** out, int max, int skip = 0);

// The frames of addresses taken by capture_addresses, as stack_frames
// writes them. Never throws.
std::vector<std::string> describe_addresses(void* const* addrs, int n);

// Where an error was thrown on this thread: the frames of the newest throw
// of the object at `thrown` (dynamic_cast<const void*>(&e)) with dynamic
// type `type`, or empty when none of the last few throws matches (thrown
// on another thread, or by code that bypasses the program's throw hook).
std::vector<std::string> throw_site_frames(const void* thrown, const std::type_info& type);

// Readable C++ name of a mangled symbol or type name; the input unchanged
// when it is not a mangled name.
std::string demangle(const char* name);

}  // namespace ronavi::platform
