#pragma once
// Engineering log: one size-rotated UTF-8 file shared by both processes.

#include <functional>
#include <string>
#include <string_view>

namespace ronavi::platform {
class Clock;
}

namespace ronavi::logsetup {

enum class Level { Info, Warning, Error };

constexpr long long MAX_BYTES = 524288;
constexpr int BACKUPS = 3;

// Attaches the rotating file at paths::run_log_path(). Idempotent. Before
// setup() lines go only to the sinks (tests) and nowhere else.
void setup();
// Detaches the file (tests).
void shutdown();

// Writes "<YYYY-MM-DD HH:MM:SS> [<LEVEL>] <component>: <message>" and, when
// given, the trace on the following lines. Any thread; never throws.
void write(Level level, std::string_view component, std::string_view message, std::string_view trace = {});

// Extra receivers of every line (tests capture lines with them).
using Sink = std::function<void(Level, const std::string& component, const std::string& message)>;
int add_sink(Sink sink);
void remove_sink(int id);

// Clock used for the time stamps (default: the system clock).
void set_clock(const platform::Clock* clock);

const char* level_name(Level level);

}  // namespace ronavi::logsetup

namespace ronavi {

// A named writer, e.g. Logger{"ronavi.core.config"}.
struct Logger {
  std::string component;
  void info(std::string_view m) const { logsetup::write(logsetup::Level::Info, component, m); }
  void warning(std::string_view m) const { logsetup::write(logsetup::Level::Warning, component, m); }
  void error(std::string_view m) const { logsetup::write(logsetup::Level::Error, component, m); }
  // An error logged with its trace (the trace follows on the next lines).
  void exception(std::string_view m, std::string_view trace) const {
    logsetup::write(logsetup::Level::Error, component, m, trace);
  }
};

}  // namespace ronavi
