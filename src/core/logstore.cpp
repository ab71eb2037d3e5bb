#include "core/logstore.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <fmt/format.h>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "core/logsetup.h"
#include "core/paths.h"
#include "base/files.h"
#include "base/pyrepr.h"
#include "base/utf8.h"
#include "platform/clock.h"
#include "base/fs.h"

namespace ronavi::logstore {

const std::vector<std::string> LEVELS = {"ok", "note", "fail", "silent"};
const char* const SILENT_SUFFIX = " \u00b7 假期静默";

namespace {

namespace fs = std::filesystem;

const Logger log{"ronavi.core.logstore"};
// Null means the system clock. The pointer is not owned, so a clock set here must stay alive until
// it is replaced.
std::atomic<const platform::Clock*> g_clock{nullptr};

const platform::Clock& current_clock() {
  const platform::Clock* c = g_clock.load();
  return c ? *c : platform::system_clock();
}

bool known_level(const std::string& level) {
  for (const auto& l : LEVELS)
    if (l == level) return true;
  return false;
}

fs::path day_file(const std::string& date) { return files::u8path(paths::logs_dir()) / files::u8path(date + ".jsonl"); }

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t c = utf8::decode_one(s, i);
    // U+FFFD marks a decoding failure, but the text may also hold that character itself. The bytes
    // consumed tell the two apart: EF BF BD is the real character.
    if (c == 0xFFFD && s.substr(start, i - start) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

// int() of the page's value: numbers lose their fraction, numeric text is
// parsed; anything else is nullopt. Saturates far outside 1..MAX_DAYS.
std::optional<long long> to_int(const Json& v) {
  constexpr long long kBig = 1000000;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned())
    return v.get<std::uint64_t>() > static_cast<std::uint64_t>(kBig) ? kBig : v.get<long long>();
  if (v.is_number_integer()) return std::clamp<long long>(v.get<long long>(), -kBig, kBig);
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<long long>(std::clamp(std::trunc(d), -1e6, 1e6));
  }
  if (v.is_string()) {
    std::string s = utf8::trim(v.get_ref<const std::string&>());
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    long long n = 0;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      n = std::min(kBig, n * 10 + (s[i] - '0'));
    }
    return neg ? -n : n;
  }
  return std::nullopt;
}

bool ends_with_newline(const std::string& path) {
  std::ifstream in(files::u8path(path), std::ios::binary);
  if (!in.seekg(-1, std::ios::end)) return true;  // empty or unreadable: nothing to mend
  char last = 0;
  return !in.get(last) || last == '\n';
}

// "YYYY-MM-DD.jsonl" with ASCII digits forming a real date.
std::optional<timeutil::Date> date_of_name(const std::string& name) {
  static const std::string kExt = ".jsonl";
  // Ten characters of date and six of extension make 16. The length test comes first, so the
  // indexing below stays in range.
  if (name.size() != 10 + kExt.size() || !name.ends_with(kExt)) return std::nullopt;
  for (size_t i = 0; i < 10; ++i) {
    bool dash = (i == 4 || i == 7);
    if (dash ? name[i] != '-' : (name[i] < '0' || name[i] > '9')) return std::nullopt;
  }
  // The shape alone is not enough: "2023-02-30.jsonl" gets this far and is left to the date
  // parser.
  return timeutil::parse_date(name.substr(0, 10));
}

}  // namespace

void set_clock(const platform::Clock* c) { g_clock.store(c); }

Json append(const std::string& level, const std::string& text, std::optional<double> when, const Json& data) {
  if (!known_level(level)) throw std::invalid_argument("unknown level: " + level);
  double t = when ? *when : current_clock().now();
  Json entry = Json::object();
  entry["ts"] = timeutil::time_str(t);
  entry["level"] = level;
  entry["text"] = text;
  if (data.is_object() && !data.empty()) entry["data"] = data;

  fs::path dir = files::u8path(paths::logs_dir());
  files::create_private_dirs(dir);
  std::string path = files::u8string(day_file(timeutil::date_str(t)));
  files::AppendFile f;
  errno = 0;
  if (!f.open(path)) throw std::system_error(errno ? errno : EIO, std::generic_category(), "open " + path);
  std::string record = json::dump_compact(entry) + "\n";
  // A write cut short leaves a line without its end: start a new line, so
  // this entry is not glued to the broken one.
  if (f.size() > 0 && !ends_with_newline(path)) record.insert(record.begin(), '\n');
  if (!f.append(record)) throw std::system_error(errno ? errno : EIO, std::generic_category(), "append " + path);
  return entry;
}

std::vector<Json> read_day(const std::string& yyyy_mm_dd) {
  std::vector<Json> out;
  fs::path p = day_file(yyyy_mm_dd);
  std::error_code ec;
  if (!fs::exists(p, ec)) return out;
  std::optional<std::string> bytes;
  std::string error = "无法读取文件";
  // Cleared so that a leftover errno is not logged as the cause of this read's failure.
  errno = 0;
  try {
    bytes = files::read(p);
    if (!bytes && errno) error = std::strerror(errno);
  } catch (const std::exception& e) {
    error = utf8::sanitize(e.what());
  }
  if (!bytes) {
    log.warning(fmt::format("logstore: 读取 {} 失败: {}", files::u8string(p), error));
    return out;
  }
  // Lines end at "\n" only: a text may hold other line separators. A line
  // that is not valid UTF-8 (a write cut short) is a bad line of its own
  // and does not cost the rest of the day.
  std::string_view all(*bytes);
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    std::string_view raw = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // A last line without its newline is still read; pos then moves to the end and the loop stops.
    pos = (nl == std::string_view::npos) ? all.size() : nl + 1;
    std::string line = utf8::trim(raw);
    if (line.empty()) continue;
    std::optional<Json> j;
    if (valid_utf8(line)) j = json::parse(line);
    // Valid JSON that is not an object, such as a bare number, is a bad line too, so callers can
    // look up keys in what they get.
    if (j && j->is_object()) {
      out.push_back(std::move(*j));
    } else {
      log.warning("logstore: 跳过坏行 " + pyrepr::str(utf8::head(utf8::sanitize(line), 60)));
    }
  }
  return out;
}

std::string day_label(const timeutil::Date& day, const timeutil::Date& today) {
  if (day == today) return "今天";
  std::string md = fmt::format("{}月{}日", day.month, day.day);
  // add_days crosses month ends: with 1 March 2023 as today, 28 February is labelled "昨天 · 2月28日".
  if (day == timeutil::add_days(today, -1)) return "昨天 \u00b7 " + md;
  return md;
}

Json query(const Json& days, const Json& level) {
  long long n = to_int(days).value_or(DEFAULT_DAYS);
  // "abc" gives 14, 0 gives 1 and 500 gives 90.
  n = std::clamp<long long>(n, 1, MAX_DAYS);
  std::optional<std::string> filter;
  // An unknown level sets no filter, so all entries are shown rather than none.
  if (level.is_string() && known_level(level.get<std::string>())) filter = level.get<std::string>();

  // Read once, so the days stay in step when midnight passes during the loop.
  timeutil::Date today = timeutil::date_of(current_clock().now());
  Json groups = Json::array();
  for (int i = 0; i < n; ++i) {
    timeutil::Date d = timeutil::add_days(today, -i);
    Json entries = Json::array();
    for (auto& e : read_day(timeutil::to_string(d))) {
      if (filter && !(e.contains("level") && e["level"] == *filter)) continue;
      entries.push_back(std::move(e));
    }
    // A day with nothing left after the filter gets no group, so there may be fewer groups than
    // days.
    if (entries.empty()) continue;
    // Judged on the entries left after the filter: with "silent" as the filter, each group
    // returned carries the suffix.
    bool all_silent = true;
    for (const auto& e : entries)
      if (!(e.contains("level") && e["level"] == "silent")) all_silent = false;
    std::string label = day_label(d, today);
    if (all_silent) label += SILENT_SUFFIX;
    groups.push_back(Json{{"label", label}, {"entries", std::move(entries)}});
  }
  return groups;
}

int cleanup_old(int keep_days, std::optional<timeutil::Date> today) {
  timeutil::Date base = today ? *today : timeutil::date_of(current_clock().now());
  // The cutoff day itself is kept: with keep_days 90, a file dated 90 days back stays and one of
  // 91 days goes.
  timeutil::Date cutoff = timeutil::add_days(base, -keep_days);
  int deleted = 0;
  std::error_code ec;
  fs::directory_iterator it(files::u8path(paths::logs_dir()), ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = files::u8string(it->path().filename());
    auto d = date_of_name(name);
    if (!d || !(*d < cutoff)) continue;
    std::error_code st;
    // The status of the entry itself, without following links. A directory with a day file's name
    // is left alone.
    if (it->symlink_status(st).type() == fs::file_type::directory) continue;
    std::error_code rm;
    // A file that is already gone gives false without an error: it is neither counted nor logged.
    if (fs::remove(it->path(), rm) && !rm) {
      ++deleted;
    } else if (rm) {
      log.warning(fmt::format("logstore: 清理 {} 失败: {}", name, utf8::sanitize(rm.message())));
    }
  }
  return deleted;
}

}  // namespace ronavi::logstore
