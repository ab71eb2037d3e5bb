#pragma once
// Run state of the keep-online run (ensure_state.json) and its heartbeat.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace ronavi::platform {
class Clock;
}

namespace ronavi::ensure {

constexpr int ANCHOR_HOUR = 6;
constexpr int ANCHOR_MINUTE = 50;
constexpr double HEARTBEAT_STALE_S = 93600;

// The network state left by the last decided notice (last_net_state):
// stored as "up", "down" and "failed".
enum class NetState { up, down, failed };
const char* to_text(NetState s);
std::optional<NetState> net_state_from_text(std::string_view word);

// How the most recent result ended (last_result's outcome).
enum class ResultOutcome { ok, fail, silent, throttled };
const char* to_text(ResultOutcome o);
std::optional<ResultOutcome> result_outcome_from_text(std::string_view word);

// The result the GUI shows as the most recent one.
struct LastResult {
  std::string date;                      // "YYYY-MM-DD", local
  std::optional<std::string> time;       // "HH:MM", local
  long long tries = 0;                   // login attempts of that run
  std::optional<ResultOutcome> outcome;  // none: a word this version does not know
  bool operator==(const LastResult&) const = default;
};

// One kind's entry of the cooldown ledger.
struct SentMark {
  std::string date;  // "YYYY-MM-DD"; empty when none is stored
  double ts = 0;     // Unix time in seconds; 0 when none is stored
  bool operator==(const SentMark&) const = default;
};

// A small map that keeps its keys in the order they were added, as the file does.
template <class V>
class Keyed {
 public:
  using Entry = std::pair<std::string, V>;
  const V* find(const std::string& key) const {
    for (const Entry& e : entries_)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  // Replaces the value of a known key in place; a new key goes last.
  void set(const std::string& key, V value) {
    for (Entry& e : entries_)
      if (e.first == key) {
        e.second = std::move(value);
        return;
      }
    entries_.emplace_back(key, std::move(value));
  }
  // Adds a key known to be new (one read from a JSON object).
  void append(const std::string& key, V value) { entries_.emplace_back(key, std::move(value)); }
  void erase(const std::string& key) {
    std::erase_if(entries_, [&](const Entry& e) { return e.first == key; });
  }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  bool operator==(const Keyed&) const = default;

 private:
  std::vector<Entry> entries_;
};

// Every key of ensure_state.json with its one default; field order is file
// order. Counts are stored wider than the run counts: a hand-edited huge
// number goes back to the file as it was, the run's arithmetic saturates.
struct RunState {
  std::optional<NetState> last_net_state;
  long long maintenance_streak = 0;
  long long unreachable_streak = 0;
  std::optional<std::string> last_unreachable_date;
  bool vacation_auto = false;
  bool silent = false;
  std::optional<std::string> last_settle_date;
  std::optional<LastResult> last_result;
  bool cred_verified = false;
  std::optional<std::string> task_lost_notify_date;
  Keyed<SentMark> notify_sent;
  // Task name -> consecutive failures to create it. None: the key is left
  // out of the file (the user's rebuild forgets every count).
  std::optional<Keyed<long long>> task_fail_streak = Keyed<long long>{};
  std::optional<std::string> creds_missing_date;
  long long creds_missing_streak = 0;

  // The file's own values. Unknown keys are written back after the listed
  // ones; a value this version reads differently (wrong type, beyond range)
  // goes back as found while its field still reads the same.
  Json as_found = Json::object();
};

// The file form: the 14 keys in file order, then the unknown ones.
void to_json(Json& j, const RunState& s);
// Reads a file's object: a listed key of the wrong type keeps its default;
// every key is remembered in as_found.
void from_json(const Json& j, RunState& s);
// The cooldown ledger in its stored form (the notification policy works on it).
Json ledger_json(const RunState& s);
// Takes a ledger in its stored form back into `s`.
void set_ledger(RunState& s, const Json& ledger);

// The defaults overlaid with the file's keys; the defaults alone when the
// file is missing or unreadable (with a warning).
RunState load_state();
// Whole state, atomically; logs and returns on failure.
void save_state(const RunState& state);

std::string heartbeat_path();
void write_heartbeat(const platform::Clock& clock);
// Seconds since the last heartbeat (>= 0), or nullopt when there is none.
std::optional<double> heartbeat_age_s(const platform::Clock& clock);
// The lost-run rule of the GUI's task patrol.
bool runs_lost(const platform::Clock& clock);
// True when the local time of day is earlier than 06:50.
bool before_anchor(double when);

}  // namespace ronavi::ensure
