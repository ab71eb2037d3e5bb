#include "base/log.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/fs.h"
#include "base/timeutil.h"

namespace ronavi::logging {

namespace fs = std::filesystem;

RotatingFile::RotatingFile(std::string path, long long max_bytes, int backups)
    : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {}

bool RotatingFile::reopen() {
  // The data directory may have been removed under us (a reset): a writer
  // creates the folders it needs.
  std::error_code ec;
  files::create_private_dirs(files::u8path(path_).parent_path(), ec);
  return file_.open(path_);
}

void RotatingFile::rotate() {
  auto nth = [&](int i) { return path_ + "." + std::to_string(i); };
  // The oldest goes first. It is renamed to a unique name before removal:
  // on Windows a file another process still holds open keeps its name until
  // that handle closes, and would block the rename of .2 onto it.
  std::string doomed = path_ + ".del-" + files::random_token(8);
  try {
    files::replace_file(nth(backups_), doomed);
    files::remove_quietly(files::u8path(doomed));
  } catch (const std::exception&) {
    // No oldest file yet.
  }
  for (int i = backups_ - 1; i >= 1; --i) {
    try {
      files::replace_file(nth(i), nth(i + 1));
    } catch (const std::exception&) {
    }
  }
  try {
    files::replace_file(path_, nth(1));
  } catch (const std::exception&) {
  }
}

bool RotatingFile::append(std::string_view line) {
  // A few rounds at most: each one only repeats when another writer rotated
  // between our look at the path and the moment we got the lock.
  for (int round = 0; round < 4; ++round) {
    if (!file_.is_open() && !reopen()) return false;
    if (!file_.lock()) return file_.append(line);  // no locking here: write unguarded rather than lose the line
    // Checked under the lock: a rotation happens only under the lock of
    // the file being rotated, so a file that is the path's now stays it
    // until we unlock.
    if (!file_.same_file(path_)) {
      // Another writer rotated (or the file was removed): the handle is on
      // a predecessor.
      file_.unlock();
      file_.close();
      continue;
    }
    std::int64_t size = file_.size();
    // An empty file is never rotated: a single oversized line would
    // otherwise push real history out for nothing.
    if (size > 0 && size + static_cast<long long>(line.size()) >= max_bytes_) {
      rotate();
      // Writers waiting for this lock find the path renamed once they get
      // it and follow to the new file, as we do now.
      file_.unlock();
      file_.close();
      continue;  // take the new file's lock and check it like any other
    }
    bool ok = file_.append(line);
    file_.unlock();
    return ok;
  }
  // Extreme churn: write where we are rather than drop the line.
  if (!file_.is_open() && !reopen()) return false;
  return file_.append(line);
}

namespace {

struct State {
  std::mutex mu;
  std::unique_ptr<RotatingFile> file;
  std::map<int, Sink> sinks;
  int next_sink = 1;
  TimeSource now;
  int held = 0;
  std::vector<std::string> held_lines;
};

State& state() {
  static State* s = new State;  // never destroyed: threads may log at exit
  return *s;
}

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::Info:
      return "INFO";
    case Level::Warning:
      return "WARNING";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

void attach(const std::string& path) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.file && s.file->path() == path) return;
  s.file = std::make_unique<RotatingFile>(path);
  s.file->open();  // a failure shows again, and is retried, at the first line
}

void detach() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.file.reset();
}

void hold_file() {
  State& s = state();
  std::lock_guard lock(s.mu);
  ++s.held;
  if (s.file) s.file->close();
}

void release_file() {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.held == 0 || --s.held > 0) return;
  std::vector<std::string> lines;
  lines.swap(s.held_lines);
  if (s.file)
    for (const auto& l : lines) s.file->append(l);
}

void set_time_source(TimeSource now) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.now = std::move(now);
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
    double now =
        s.now ? s.now() : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::string line = timeutil::datetime_str(now);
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
    if (s.held) {
      if (s.file && s.held_lines.size() < HELD_LINES_MAX) s.held_lines.push_back(std::move(line));
    } else if (s.file) {
      s.file->append(line);
    }
  } catch (...) {
    // The log never interrupts the program.
  }
}

}  // namespace ronavi::logging
