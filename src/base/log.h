#pragma once
// Engineering log: one size-rotated UTF-8 file shared by both processes.
// The writer and the rotation live here, below platform/ and core/, so both
// can log; core/logsetup.h picks the file's place and the clock.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/fs.h"

namespace ronavi::logging {

enum class Level { Info, Warning, Error };

constexpr long long MAX_BYTES = 524288;
constexpr int BACKUPS = 3;

// Attaches the rotating file at `path`, creating it (and its folders) at
// once. Idempotent for the same path. Before the first attach() lines go
// only to the sinks (tests) and nowhere else.
void attach(const std::string& path);
// Detaches the file.
void detach();

// Closes the file and keeps it closed until release_file(), so the data
// directory can be removed under a running process (an open file blocks
// that on Windows). Lines written meanwhile reach the sinks and are kept
// (up to HELD_LINES_MAX), then appended on release. Calls nest.
constexpr size_t HELD_LINES_MAX = 500;
void hold_file();
void release_file();

// Writes "<YYYY-MM-DD HH:MM:SS> [<LEVEL>] <component>: <message>" and, when
// given, the trace on the following lines. Any thread; never throws.
void write(Level level, std::string_view component, std::string_view message, std::string_view trace = {});

// Extra receivers of every line (tests capture lines with them).
using Sink = std::function<void(Level, const std::string& component, const std::string& message)>;
int add_sink(Sink sink);
void remove_sink(int id);

// Source of the time stamps as Unix seconds (empty: the system clock).
using TimeSource = std::function<double()>;
void set_time_source(TimeSource now);

const char* level_name(Level level);

// One process's handle on a rotating log file. Several of them (in one or
// in several processes) may append to the same path: each append takes the
// file's exclusive lock, follows a rotation made by another handle, and
// rotates itself when the line would make the file reach `max_bytes`:
// path.3 is deleted, .2 -> .3, .1 -> .2, path -> .1, and the line starts a
// new file. So no line is split, duplicated or lost, except by dropping .3.
// Not thread-safe; callers serialise.
class RotatingFile {
 public:
  explicit RotatingFile(std::string path, long long max_bytes = MAX_BYTES, int backups = BACKUPS);
  const std::string& path() const { return path_; }
  // Opens (creating the file and its folders) ahead of the first line.
  bool open() { return file_.is_open() || reopen(); }
  // Appends `line` whole (it should end with a newline). False when the
  // file cannot be opened or written.
  bool append(std::string_view line);
  void close() { file_.close(); }

 private:
  bool reopen();
  void rotate();
  std::string path_;
  long long max_bytes_;
  int backups_;
  files::AppendFile file_;
};

}  // namespace ronavi::logging

namespace ronavi {

// A named writer, e.g. Logger{"ronavi.core.config"}.
struct Logger {
  std::string component;
  void info(std::string_view m) const { logging::write(logging::Level::Info, component, m); }
  void warning(std::string_view m) const { logging::write(logging::Level::Warning, component, m); }
  void error(std::string_view m) const { logging::write(logging::Level::Error, component, m); }
  // An error logged with its trace (the trace follows on the next lines).
  void exception(std::string_view m, std::string_view trace) const {
    logging::write(logging::Level::Error, component, m, trace);
  }
};

}  // namespace ronavi
