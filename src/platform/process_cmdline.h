#pragma once
// Windows command-line building, kept portable so it is tested everywhere.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ronavi::platform {

// Quotes one argument so the usual argv parsing (CommandLineToArgvW and the
// C runtime) gives it back unchanged: it cannot split into several
// arguments nor swallow the next one.
std::string quote_windows_arg(std::string_view arg);

// The whole command line for CreateProcessW. The program name follows the
// loader's own rule (quotes, no escapes), so one holding a quote, an empty
// one, or any argument holding a NUL, is refused (nullopt).
std::optional<std::string> build_command_line(const std::vector<std::string>& argv);

}  // namespace ronavi::platform
