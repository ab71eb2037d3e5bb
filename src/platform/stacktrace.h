#pragma once
// The calling thread's stack as text, for crash records and logged errors.
// Frames show functions and offsets (and source lines where the platform
// knows them), never argument or variable values.

#include <string>
#include <vector>

namespace ronavi::platform {

// Frames of the calling thread, innermost first, without this function and
// the `skip` frames above it. Each entry reads "function+0xoff (module)" or,
// without a symbol, "module+0xoff". At most `max_frames`. Never throws
// (an empty list when the stack cannot be read).
std::vector<std::string> stack_frames(int skip = 0, int max_frames = 48);

// Readable C++ name of a mangled symbol or type name; the input unchanged
// when it is not a mangled name.
std::string demangle(const char* name);

}  // namespace ronavi::platform
