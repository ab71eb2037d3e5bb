#include "core/logsetup.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "core/paths.h"
#include "core/util/files.h"
#include "core/util/timeutil.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace ronavi::logsetup {
namespace {

namespace fs = std::filesystem;

struct State {
  std::mutex mu;
  bool attached = false;
  std::string path;
  platform::AppendFile file;
  std::map<int, Sink> sinks;
  int next_sink = 1;
  const platform::Clock* clock = nullptr;
};

State& state() {
  static State* s = new State;  // never destroyed: threads may log at exit
  return *s;
}

void rotate_locked(State& s) {
  s.file.close();
  std::error_code ec;
  fs::path base = files::u8path(s.path);
  auto nth = [&](int i) { return files::u8path(s.path + "." + std::to_string(i)); };
  fs::remove(nth(BACKUPS), ec);
  for (int i = BACKUPS - 1; i >= 1; --i) fs::rename(nth(i), nth(i + 1), ec);
  fs::rename(base, nth(1), ec);
  s.file.open(s.path);
}

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::Info: return "INFO";
    case Level::Warning: return "WARNING";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

void setup() {
  State& s = state();
  std::lock_guard lock(s.mu);
  std::string path = paths::run_log_path();
  if (s.attached && s.path == path) return;
  std::error_code ec;
  fs::create_directories(files::u8path(path).parent_path(), ec);
  s.path = path;
  s.attached = s.file.open(path);
}

void shutdown() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.file.close();
  s.attached = false;
  s.path.clear();
}

void set_clock(const platform::Clock* clock) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.clock = clock;
}

int add_sink(Sink sink) {
  State& s = state();
  std::lock_guard lock(s.mu);
  int id = s.next_sink++;
  s.sinks[id] = std::move(sink);
  return id;
}

void remove_sink(int id) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.sinks.erase(id);
}

void write(Level level, std::string_view component, std::string_view message, std::string_view trace) {
  try {
    State& s = state();
    std::lock_guard lock(s.mu);
    const platform::Clock& clock = s.clock ? *s.clock : platform::system_clock();
    std::string line = timeutil::datetime_str(clock.now());
    line += " [";
    line += level_name(level);
    line += "] ";
    line += component;
    line += ": ";
    line += message;
    line += '\n';
    if (!trace.empty()) {
      line += trace;
      if (line.back() != '\n') line += '\n';
    }
    for (auto& [id, sink] : s.sinks) sink(level, std::string(component), std::string(message));
    if (!s.attached) return;
    // Size as another process may have grown it: ask the file system.
    std::error_code ec;
    auto size = fs::file_size(files::u8path(s.path), ec);
    if (ec) {
      s.file.open(s.path);  // rotated away by another process
      size = 0;
    }
    if (static_cast<long long>(size + line.size()) >= MAX_BYTES) rotate_locked(s);
    s.file.append(line);
  } catch (...) {
    // The log never interrupts the program.
  }
}

}  // namespace ronavi::logsetup
