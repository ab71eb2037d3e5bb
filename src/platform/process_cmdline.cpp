/*
 * Joins an argument list into one Windows command line. build_command_line first refuses what
 * cannot be expressed, then writes the program name by its own rule and passes each remaining
 * argument through quote_windows_arg.
 */
#include "platform/process_cmdline.h"

namespace ronavi::platform {

std::string quote_windows_arg(std::string_view arg) {
  // An empty argument needs its quotes, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  // Backslashes are held back until the next character shows whether they need doubling: one
  // before a quote becomes three, one before a letter stays single.
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled and the quote escaped.
      out.append(backslashes * 2 + 1, '\\');
      out.push_back('"');
    } else {
      out.append(backslashes, '\\');
      out.push_back(c);
    }
    backslashes = 0;
  }
  // Trailing backslashes precede the closing quote: double them.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::optional<std::string> build_command_line(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return std::nullopt;
  for (const auto& a : argv)
    if (a.find('\0') != std::string::npos) return std::nullopt;
  const std::string& prog = argv[0];
  if (prog.find('"') != std::string::npos) return std::nullopt;
  std::string line = prog.find_first_of(" \t") == std::string::npos ? prog : "\"" + prog + "\"";
  for (size_t i = 1; i < argv.size(); ++i) {
    line.push_back(' ');
    line += quote_windows_arg(argv[i]);
  }
  return line;
}

}  // namespace ronavi::platform
