#pragma once
// Child processes: an argument list, no shell, no console window, a time
// limit. Used for nmcli/netsh, systemctl/schtasks, notify-send/powershell.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ronavi::platform {

struct ProcessResult {
  bool started = false;    // false: the program could not be started (not found, ...)
  bool timed_out = false;  // killed at the time limit
  int exit_code = -1;
  std::string out;  // standard output, raw bytes
  std::string err;  // standard error, raw bytes
  bool ok() const { return started && !timed_out && exit_code == 0; }
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs argv[0] (searched on PATH) with the rest as arguments, feeds
  // `input` on standard input, waits at most `timeout_s` seconds (then
  // kills it). `env` entries are added to / override the environment.
  virtual ProcessResult run(const std::vector<std::string>& argv, double timeout_s, std::string_view input = {},
                            const std::map<std::string, std::string>& env = {}) = 0;
  // Starts a detached process that outlives us; false when it cannot start.
  virtual bool spawn_detached(const std::vector<std::string>& argv) = 0;
};

ProcessRunner& system_process_runner();

}  // namespace ronavi::platform
