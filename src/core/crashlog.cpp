#include "core/crashlog.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <typeinfo>

#include "core/operators.h"
#include "core/paths.h"
#include "base/files.h"
#include "base/timeutil.h"
#include "base/utf8.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/stacktrace.h"

namespace ronavi::crashlog {
namespace {

namespace fs = std::filesystem;

struct State {
  std::mutex mu;
  std::string proc = "gui";
  std::atomic<int> seq{0};
  std::atomic<const platform::Clock*> clock{nullptr};
  std::function<void()> last_words;
};

State& state() {
  static State* s = new State;  // never destroyed: a crash may come at exit
  return *s;
}

// "kind: message", then "caused by" lines for nested errors.
void describe(const std::exception& e, std::string& out, int depth = 0) {
  if (depth > 0) out += "caused by: ";
  std::string kind = platform::demangle(typeid(e).name());
  // std::throw_with_nested wraps the thrown type; show the type thrown.
  constexpr std::string_view kWrap = "std::_Nested_exception<";
  // For "std::_Nested_exception<Foo>" the prefix and the closing ">" are cut off, which leaves
  // "Foo".
  if (kind.starts_with(kWrap) && kind.ends_with(">")) kind = kind.substr(kWrap.size(), kind.size() - kWrap.size() - 1);
  out += kind;
  out += ": ";
  out += e.what();
  out += '\n';
  // Depths 0 to 8 are written, so a chain longer than nine errors is cut here without a note.
  if (depth >= 8) return;
  try {
    // Does nothing when `e` carries no nested error. The recursion runs inside the catch because
    // `inner` is only sure to live that long.
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    describe(inner, out, depth + 1);
  } catch (...) {
    out += "caused by: unknown error\n";
  }
}

std::string with_frames(std::string head, const std::vector<std::string>& frames) {
  head += "Stack (most recent call first):\n";
  for (const auto& f : frames) {
    head += "  ";
    head += f;
    head += '\n';
  }
  return head;
}

std::string with_stack(std::string head, int skip) {
  return with_frames(std::move(head), platform::stack_frames(skip + 1));
}

// Where `e` was thrown on this thread, else nothing.
std::vector<std::string> site_of(const std::exception& e) {
  // The cast to const void* gives the address of the complete object, so a reference to a base
  // class still leads to the object that was thrown.
  return platform::throw_site_frames(dynamic_cast<const void*>(&e), typeid(e));
}

// The error being handled: its description and where it was thrown.
std::string describe_current(std::vector<std::string>* site = nullptr) {
  std::exception_ptr ep = std::current_exception();
  if (!ep) return {};
  std::string out;
  try {
    // Throwing the error again is the way to reach it as a typed reference. An empty result from
    // this function means that no error is being handled.
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    describe(e, out);
    if (site) *site = site_of(e);
  } catch (...) {
    out = "unknown error (not a std::exception)\n";
  }
  return out;
}

// "crash-" and ".json" are 11 characters together, so a name needs something between them to
// count. Names start with day and time at fixed width, hence sorting by name puts the oldest
// first. An unreadable folder gives an empty list.
std::vector<fs::path> record_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = files::u8string(it->path().filename());
    if (name.size() > 11 && name.rfind("crash-", 0) == 0 && name.ends_with(".json")) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  return out;
}

void rotate(const fs::path& dir) {
  auto all = record_files(dir);
  if (all.size() <= static_cast<size_t>(KEEP)) return;
  // With 12 files and KEEP at 10, indexes 0 and 1 pass the test and the two oldest files go.
  for (size_t i = 0; i + KEEP < all.size(); ++i) files::remove_quietly(all[i]);
}

[[noreturn]] void on_terminate() {
  std::string trace;
  std::vector<std::string> site;
  if (std::current_exception()) {
    trace = describe_current(&site);
  } else {
    trace = "std::terminate called without an active error\n";
  }
  // Without a recorded site, nothing has unwound yet when no handler was
  // found: this stack still shows where it was thrown.
  trace = site.empty() ? with_stack(std::move(trace), 0) : with_frames(std::move(trace), site);
  // The record is written before the last words run, so it is already on disk if they hang or
  // fail.
  record_trace(trace);
  std::function<void()> last;
  {
    // The lock ends with this block: the function runs without it and may itself call proc_name or
    // set_last_words, which take the same mutex.
    State& s = state();
    std::lock_guard lock(s.mu);
    last.swap(s.last_words);  // once, even when they fail in turn
  }
  if (last) {
    try {
      last();
    } catch (...) {
    }
  }
  std::string shown = drcom::scrub_uids(trace);
  std::fwrite(shown.data(), 1, shown.size(), stderr);
  // std::_Exit runs no destructors or exit handlers and need not flush streams, so open output is
  // flushed here first.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

void install(const std::string& proc) {
  State& s = state();
  {
    std::lock_guard lock(s.mu);
    s.proc = proc;
  }
  std::set_terminate(on_terminate);
}

void set_last_words(std::function<void()> fn) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.last_words = std::move(fn);
}

std::string proc_name() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.proc;
}

void set_clock(const platform::Clock* clock) { state().clock = clock; }

std::string crashes_dir() { return paths::in_data_dir("crashes"); }

std::string format_trace(const std::exception& e) {
  std::string out;
  describe(e, out);
  std::vector<std::string> site = site_of(e);
  return drcom::scrub_uids(site.empty() ? with_stack(std::move(out), 0) : with_frames(std::move(out), site));
}

std::string format_current() {
  std::vector<std::string> site;
  std::string d = describe_current(&site);
  if (d.empty()) return {};
  return drcom::scrub_uids(site.empty() ? with_stack(std::move(d), 0) : with_frames(std::move(d), site));
}

std::string record_trace(std::string_view trace) {
  try {
    State& s = state();
    fs::path dir = files::u8path(crashes_dir());
    std::error_code ec;
    files::create_private_dirs(dir, ec);
    const platform::Clock* clock = s.clock.load();
    double now = (clock ? *clock : platform::system_clock()).now();
    // Scrub before cutting: a cut through an account number must not leave
    // its digits readable.
    std::string text = utf8::tail(drcom::scrub_uids(trace), TRACE_MAX);
    Json rec = Json::object();
    rec["ts"] = timeutil::format(now, "%m-%d %H:%M:%S");
    rec["proc"] = proc_name();
    rec["trace"] = text;
    int seq = ++s.seq;
    char tail[32];
    std::snprintf(tail, sizeof tail, "-%ld-%03d.json", platform::process_id(), seq);
    fs::path file = dir / files::u8path("crash-" + timeutil::format(now, "%Y%m%d-%H%M%S") + tail);
    files::atomic_write(file, json::dump_compact(rec), "crash");
    rotate(dir);
    return files::u8string(file);
  } catch (...) {
    return {};  // the crash handler itself never raises
  }
}

std::string record(const std::exception& e) {
  try {
    return record_trace(format_trace(e));
  } catch (...) {
    return {};
  }
}

std::string record_current() {
  try {
    std::string t = format_current();
    if (t.empty()) return {};
    return record_trace(t);
  } catch (...) {
    return {};
  }
}

std::function<void()> thread_entry(std::function<void()> fn) {
  return [fn = std::move(fn)]() {
    // An exception leaving a thread's function would call std::terminate and end the whole
    // process; catching it here ends just the thread.
    try {
      fn();
    } catch (...) {
      record_current();
    }
  };
}

std::thread spawn(std::string name, std::function<void()> fn) {
  return std::thread([name = std::move(name), fn = std::move(fn)]() {
    try {
      fn();
    } catch (...) {
      record_trace("Thread " + name + "\n" + format_current());
    }
  });
}

std::vector<Json> recent(int n) {
  std::vector<Json> out;
  if (n <= 0) return out;
  auto all = record_files(files::u8path(crashes_dir()));
  std::reverse(all.begin(), all.end());
  // `n` limits the files looked at, not the records returned: with n at 3 and one file unreadable,
  // two records come back.
  for (size_t i = 0; i < all.size() && i < static_cast<size_t>(n); ++i) {
    auto text = files::read(all[i]);
    if (!text) continue;
    auto rec = json::parse(*text);
    if (rec && rec->is_object()) out.push_back(std::move(*rec));
  }
  return out;
}

}  // namespace ronavi::crashlog
