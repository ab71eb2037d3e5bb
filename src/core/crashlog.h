#pragma once
// Crash capture: one small JSON record per uncaught error in the data
// directory's "crashes" folder, the newest KEEP of them kept.

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"

namespace ronavi::platform {
class Clock;
}

namespace ronavi::crashlog {

constexpr int KEEP = 10;
constexpr int RECENT_FOR_DIAG = 3;
constexpr size_t TRACE_MAX = 16384;  // code points kept of a trace (its end)

// Records the process name ("ensure" or "gui") and installs the main
// thread's handler: an error nobody catches is recorded, its trace goes to
// standard error and the process ends with status 1. Calling it again only
// replaces the name.
void install(const std::string& proc = "gui");
std::string proc_name();

// Steps that must run even when an error escapes (a closing log line, a
// heartbeat). The crash handler runs them after writing the record, so an
// error can stay uncaught and its record keep the thrower's stack. An empty
// function removes them.
void set_last_words(std::function<void()> fn);

// The trace text of an error: its kind and message (and those of nested
// errors), then the stack of the calling thread. Account numbers scrubbed.
// For Logger::exception: log.exception("x: 失败", crashlog::format_trace(e)).
std::string format_trace(const std::exception& e);
// The same for the error being handled (inside a catch block); "" outside.
std::string format_current();

// Writes a crash record for `e` / the error being handled. Never throws;
// the record's path, or "" when it could not be written.
std::string record(const std::exception& e);
std::string record_current();
// Writes a record with a ready trace text (cut and scrubbed here).
std::string record_trace(std::string_view trace);

// Wraps a thread body: an error escaping `fn` is recorded and ends only
// that thread.
std::function<void()> thread_entry(std::function<void()> fn);
// A thread running `fn` through thread_entry; `name` goes into the record.
std::thread spawn(std::string name, std::function<void()> fn);

// Up to n parsed records, newest first; unreadable ones are skipped.
std::vector<Json> recent(int n = RECENT_FOR_DIAG);

std::string crashes_dir();
// Clock for record times (tests); nullptr: the system clock.
void set_clock(const platform::Clock* clock);

}  // namespace ronavi::crashlog
