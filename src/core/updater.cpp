#include "core/updater.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "core/config.h"
#include "core/site.h"
#include "core/update_address.h"
#include "core/update_signature.h"
#include "base/files.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/timeutil.h"
#include "base/utf8.h"
#include "core/version.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/http.h"
#include "platform/package.h"
#include "platform/ports.h"
#include "platform/sha256.h"

namespace ronavi::updater {
namespace {

namespace fs = std::filesystem;
const Logger log{"ronavi.core.updater"};
constexpr int MAX_REDIRECTS = 5;

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The next address of a redirect answer, when the rule allows it; nullopt
// (logged) otherwise.
std::optional<std::string> next_hop(const std::string& at, const std::optional<std::string>& location, int hop) {
  if (!location || location->empty() || hop >= MAX_REDIRECTS) {
    log.warning("updater: 重定向没有去处或太多,不跟");
    return std::nullopt;
  }
  std::string next = platform::resolve_location(at, *location);
  if (!update_address::redirect_allowed(at, next)) {
    log.warning("updater: 重定向去了不是 https 的地址(或从 https 降到 http),不跟");
    return std::nullopt;
  }
  return next;
}

bool address_ok(const std::string& url) {
  if (update_address::allowed(url)) return true;
  log.warning("updater: 更新地址不是 https(本机除外),不请求");
  return false;
}

// mu guards the other members. last_at and latest stay null until a check succeeds, and later
// failures leave them unchanged.
struct Stats {
  std::mutex mu;
  long long count = 0, fail = 0;
  Json last_at = nullptr, latest = nullptr;
};
Stats& stats() {
  static Stats s;
  return s;
}

std::string trim_ascii(std::string_view s) { return utf8::trim(s); }

// A manifest field of an unexpected type still yields text: null becomes empty and the number 2
// becomes "2".
std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return v.dump();
}

std::string strip_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// "H:MM" / "HH:MM" with hours 0..23 and minutes 0..59, as minutes.
std::optional<int> anchor_minutes(const std::string& s) {
  size_t colon = s.find(':');
  // One or two digits before the colon and exactly two after it. "7:05" has its colon at 1 and
  // size 4, so it passes and gives 425.
  if (colon == std::string::npos || colon < 1 || colon > 2 || s.size() != colon + 3) return std::nullopt;
  for (size_t i = 0; i < s.size(); ++i)
    if (i != colon && (s[i] < '0' || s[i] > '9')) return std::nullopt;
  // stoi cannot throw here, since both parts were found to be short runs of digits.
  int h = std::stoi(s.substr(0, colon)), m = std::stoi(s.substr(colon + 1));
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

// A byte count as a header gives it (plain digits, within 64 bits), or -1.
std::int64_t header_count(const std::string& v) {
  // At most 18 digits are accepted, which always fit in 64 bits, so stoll cannot overflow.
  if (v.empty() || v.size() >= 19 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return -1;
  return std::stoll(v);
}

// The whole file's size from a 206's "Content-Range: bytes a-b/total", or -1.
std::int64_t range_total(const std::string& cr) {
  // "bytes 400-999/1000" gives 1000. A total of "*" is not made of digits and gives -1.
  size_t slash = cr.rfind('/');
  if (cr.rfind("bytes ", 0) != 0 || slash == std::string::npos) return -1;
  return header_count(cr.substr(slash + 1));
}

// The first byte of a 206's "Content-Range: bytes a-b/total", or -1.
std::int64_t range_first(const std::string& cr) {
  if (cr.rfind("bytes ", 0) != 0) return -1;
  size_t dash = cr.find('-', 6);
  return dash == std::string::npos ? -1 : header_count(cr.substr(6, dash - 6));
}

}  // namespace

std::string DESKTOP_UA() {
  std::string ua = "Ronavi-Desktop/";  // appended: GCC 12 at -O3 misreads `std::string + const char*` here
  ua += VERSION;
  return ua;
}
std::string FALLBACK_URL() { return site::fallback_url(); }

std::optional<platform::P256Point> Options::update_key() const { return key ? key() : update_signature::builtin_key(); }

// Reads up to three numbers and leaves missing ones at 0: "v1.2-beta" loses its "v" and suffix and
// becomes {1, 2, 0}. A pre-release thus compares equal to its release. Text that is not a number
// counts as 0 and never fails.
std::array<long long, 3> parse_version(std::string_view v) {
  std::string s = trim_ascii(v);
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.erase(0, 1);
  s = s.substr(0, s.find_first_of("-+"));
  std::array<long long, 3> out{0, 0, 0};
  size_t pos = 0;
  for (int i = 0; i < 3 && pos <= s.size(); ++i) {
    size_t dot = s.find('.', pos);
    std::string part = s.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    long long n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') break;
      // Capped at every digit, so a very long number stays at the cap and cannot overflow.
      n = std::min<long long>(n * 10 + (c - '0'), 1'000'000'000'000LL);
    }
    out[i] = n;
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return out;
}

int compare_versions(std::string_view local, std::string_view other) {
  auto a = parse_version(local), b = parse_version(other);
  // The arrays compare number by number from the left, so 1.10.0 is newer than 1.9.0.
  return a < b ? -1 : a > b ? 1 : 0;
}

// The token becomes part of a file name and a URL, so slashes, backslashes, colons, "%" and spaces
// are refused.
bool is_version_token(std::string_view latest) {
  if (latest.empty() || latest.size() > 64) return false;
  return std::all_of(latest.begin(), latest.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
           c == '+';
  });
}

std::string installer_name(std::string_view latest) { return "ronavi-setup-" + std::string(latest) + ".exe"; }

std::string deb_name(std::string_view latest) { return "ronavi_" + std::string(latest) + "_amd64.deb"; }

std::string package_name(std::string_view latest) {
  const platform::PackageForm& form = platform::package_form();
  return std::string(form.prefix) + std::string(latest) + std::string(form.suffix);
}

std::string package_version(std::string_view file_name) {
  const std::string_view head = platform::package_form().prefix, tail = platform::package_form().suffix;
  if (file_name.size() <= head.size() + tail.size() || !file_name.starts_with(head) || !file_name.ends_with(tail))
    return "";
  std::string v(file_name.substr(head.size(), file_name.size() - head.size() - tail.size()));
  return is_version_token(v) ? v : "";
}

std::string package_url(std::string_view base, std::string_view file_name) {
  return strip_slashes(std::string(base)) + "/" + std::string(file_name);
}

std::string installer_url(std::string_view base, std::string_view latest) {
  return package_url(base, installer_name(latest));
}

Package package_of(const Json& manifest) {
  auto get = [&](const char* k) -> Json { return manifest.is_object() && manifest.contains(k) ? manifest[k] : Json(); };
  Package p;
  p.latest = text_of(get("latest"));
  p.name = package_name(p.latest);
  const platform::PackageForm& form = platform::package_form();
  p.sha256 = text_of(get(form.digest_key));
  p.sig = text_of(get(form.signature_key));
  p.size_mb = get(form.size_key);
  return p;
}

Verdict verify_package(const std::string& path, std::string_view latest, std::string_view sha256, std::string_view sig,
                       const Options& options) {
  auto key = options.update_key();
  if (!key) return Verdict::no_key;
  std::string want = utf8::ascii_lower(trim_ascii(sha256));
  if (!verify_sha256(path, want)) return Verdict::digest_mismatch;
  std::string name = files::u8string(files::u8path(path).filename());
  if (name != package_name(latest)) return Verdict::bad_signature;
  return update_signature::valid(*key, latest, name, want, trim_ascii(sig)) ? Verdict::ok : Verdict::bad_signature;
}

bool urgent_without_newer(std::string_view local, const Json& manifest) {
  if (!manifest.is_object()) return false;
  std::string latest = text_of(manifest.value("latest", Json()));
  std::string minv = text_of(manifest.value("min_version", Json()));
  return !minv.empty() && compare_versions(local, minv) < 0 && !latest.empty() && compare_versions(local, latest) >= 0;
}

std::optional<Json> fetch_manifest(const platform::Ports& ports, double timeout, std::optional<std::string> url) {
  std::string address;
  if (url)
    address = *url;
  else if (auto e = platform::env_get("RONAVI_UPDATE_URL"); e && !e->empty())
    address = *e;
  else
    address = FALLBACK_URL() + "/version.json";

  auto failed = [] {
    std::lock_guard lock(stats().mu);
    ++stats().fail;
    return std::nullopt;
  };
  platform::HttpRequest req;
  req.headers = {{"User-Agent", DESKTOP_UA()}};
  req.connect_timeout = req.read_timeout = timeout;
  req.total_deadline = timeout * 2;
  req.use_system_proxy = true;
  req.max_body = 256 * 1024;     // a manifest is a few hundred bytes
  req.follow_redirects = false;  // each hop is judged first
  if (!address_ok(address)) return failed();
  platform::HttpResponse r;
  for (int hop = 0;; ++hop) {
    req.url = address;
    r = ports.http.send(req);
    if (!r.answered() || !is_redirect(r.status)) break;
    auto next = next_hop(address, r.header("Location"), hop);
    if (!next) return failed();
    address = *next;
  }
  if (!r.answered() || r.status < 200 || r.status >= 300) return failed();
  auto doc = json::parse(r.body);
  if (!doc || !doc->is_object() || !doc->contains("latest") || !(*doc)["latest"].is_string()) return failed();
  std::lock_guard lock(stats().mu);
  ++stats().count;
  stats().last_at = timeutil::format(ports.clock.now(), "%Y-%m-%dT%H:%M:%S");
  stats().latest = (*doc)["latest"];
  return doc;
}

Json evaluate(std::string_view local, const Json& manifest) {
  auto get = [&](const char* k) -> Json { return manifest.is_object() && manifest.contains(k) ? manifest[k] : Json(); };
  std::string latest = text_of(get("latest"));
  Json minv = get("min_version");
  std::optional<std::string> min_version;
  if (!minv.is_null() && !text_of(minv).empty()) min_version = text_of(minv);

  long long size_mb = 0;
  // The size of the package this platform downloads, where the manifest
  // names it (the Linux package has its own).
  Json sz = package_of(manifest).size_mb;
  if (sz.is_null()) sz = get("size_mb");
  if (sz.is_number()) {
    double d = sz.get<double>();
    if (!std::isfinite(d)) throw std::invalid_argument("size_mb");
    size_mb = static_cast<long long>(std::trunc(std::clamp(d, -1e15, 1e15)));
  } else if (sz.is_string()) {
    std::string t = trim_ascii(sz.get<std::string>());
    size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
    if (i == t.size() || t.size() > 15 ||
        !std::all_of(t.begin() + i, t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw std::invalid_argument("size_mb");
    size_mb = std::stoll(t);
  } else if (!sz.is_null()) {
    throw std::invalid_argument("size_mb");
  }

  std::string state;
  if (!latest.empty() && compare_versions(local, latest) >= 0)
    state = "current";  // never a downgrade
  else if (min_version && compare_versions(local, *min_version) < 0)
    state = "urgent";
  else
    state = "available";

  std::string dl_base = text_of(get("dl_base"));
  if (dl_base.empty()) dl_base = FALLBACK_URL();
  Json out = Json::object();
  out["state"] = state;
  out["latest"] = latest;
  out["size_mb"] = size_mb;
  out["notes"] = text_of(get("notes"));
  out["min_version"] = min_version ? Json(*min_version) : Json();
  out["sha256"] = text_of(get("sha256"));
  out["dl_base"] = dl_base;
  return out;
}

Json apply_skip(const Json& evaluated, const std::optional<std::string>& skipped) {
  std::string latest = evaluated.value("latest", std::string());
  if (!skipped || skipped->empty() || latest.empty()) return evaluated;
  // Only "available" can be skipped; an urgent update stays urgent.
  if (evaluated.value("state", std::string()) != "available") return evaluated;
  // Skipping covers that version and older ones: with 1.5.0 skipped, 1.4.0 and 1.5.0 stay hidden
  // and 1.6.0 is offered again.
  if (compare_versions(*skipped, latest) >= 0) {
    Json out = evaluated;
    out["state"] = "skipped";
    return out;
  }
  return evaluated;
}

Fetch _download_one(const platform::Ports& ports, const std::string& url, const std::string& dest,
                    const ProgressCb& progress, double timeout, std::int64_t max_bytes) {
  const fs::path p = files::u8path(dest);
  std::error_code ec;
  std::int64_t offset = 0;
  if (fs::exists(p, ec)) {
    auto sz = fs::file_size(p, ec);
    offset = ec ? 0 : static_cast<std::int64_t>(sz);
  }
  if (offset >= max_bytes) {  // more than any installer: start again
    if (!files::remove_quietly(p)) return Fetch::failed;
    offset = 0;
  }

  platform::HttpRequest req;
  req.headers = {{"User-Agent", DESKTOP_UA()}};
  if (offset > 0) req.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
  req.connect_timeout = req.read_timeout = timeout;
  // Whole transfer: a floor of about 32 KiB/s for the most we accept.
  req.total_deadline = 60 + static_cast<double>(max_bytes) / (32 * 1024);
  req.use_system_proxy = true;
  req.follow_redirects = false;  // each hop is judged first

  // The head decides what the body is: the rest of the file (206 from the
  // offset), the whole file (200, also to a Range: the old part goes), or
  // nothing of ours (any other answer: the file stays as it was and no
  // block counts as progress).
  enum class Into { none, append, whole } into = Into::none;
  std::int64_t expected = -1;  // the whole file's size, when announced
  int head_status = 0;
  std::optional<std::string> head_location;
  std::ofstream out;
  auto open_for = [&](Into how) {
    into = how;
    out.open(p, std::ios::binary | (how == Into::append ? std::ios::app : std::ios::trunc));
    files::restrict_to_owner(files::u8string(p));  // an ofstream's file follows the umask
  };
  auto on_head = [&](int status, const platform::HttpHeaders& headers) {
    head_status = status;
    head_location = platform::find_header(headers, "Location");
    if (status == 206 && offset > 0) {
      std::string cr = platform::find_header(headers, "Content-Range").value_or("");
      if (range_first(cr) != offset) return;  // not the part we asked for
      expected = range_total(cr);
      open_for(Into::append);
    } else if (status == 200) {
      expected = header_count(platform::find_header(headers, "Content-Length").value_or(""));
      open_for(Into::whole);
    }
    if (expected > max_bytes) expected = -1;
  };
  bool write_failed = false, over = false;
  std::int64_t body = 0;
  auto on_block = [&](std::string_view block) {
    if (into == Into::none) return false;  // an answer that is not our file: stop reading it
    if (!out) {
      write_failed = true;
      return false;
    }
    body += static_cast<std::int64_t>(block.size());
    if (body > max_bytes) {
      over = true;
      return false;
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    if (!out) {
      write_failed = true;
      return false;
    }
    if (progress) {
      std::int64_t done = (into == Into::append ? offset : 0) + body;
      progress(done, expected > 0 && done <= expected ? expected : -1);
    }
    return true;
  };

  std::string at = url;
  if (!address_ok(at)) return Fetch::failed;
  platform::HttpResponse r;
  int status = 0;
  for (int hop = 0;; ++hop) {
    req.url = at;
    head_status = 0;
    head_location.reset();
    r = ports.http.stream(req, on_block, on_head);
    status = r.answered() ? r.status : head_status;
    if (!is_redirect(status) || into != Into::none) break;
    auto next = next_hop(at, r.answered() && !head_status ? r.header("Location") : head_location, hop);
    if (!next) return Fetch::failed;
    at = *next;
  }
  if (r.answered() && into == Into::none && head_status == 0) on_head(r.status, r.headers);  // an empty body
  if (out.is_open()) {
    out.close();
    if (out.fail()) write_failed = true;
  }
  if (write_failed || over) {
    files::remove_quietly(p);
    return Fetch::failed;
  }
  // At the file's end already: complete as far as this source knows; the
  // digest decides.
  if (status == 416 && offset > 0) return Fetch::at_end;
  if (into == Into::none || !r.answered()) {
    // Not our file, or a cut connection: what arrived stays for the resume
    // (the next source, or the next download of this version).
    return Fetch::failed;
  }
  // A body shorter than announced is a cut connection, whatever the
  // transport made of it: what arrived stays for the resume.
  std::int64_t announced = header_count(r.header("Content-Length").value_or(""));
  if (announced >= 0 && body < announced) return Fetch::failed;
  return Fetch::complete;
}

std::optional<std::string> download(const platform::Ports& ports, const std::string& dest_dir, const Json& manifest,
                                    const ProgressCb& progress, double timeout, const Options& options) {
  try {
    const Package pkg = package_of(manifest);
    const std::string& latest = pkg.latest;
    if (latest.empty()) return std::nullopt;
    if (!is_version_token(latest)) return std::nullopt;               // never a path or URL out of it
    if (compare_versions(VERSION, latest) >= 0) return std::nullopt;  // never a downgrade
    if (!options.update_key()) return std::nullopt;                   // nothing could be trusted
    const fs::path dir = files::u8path(dest_dir);
    std::error_code ec;
    if (files::is_link(dest_dir)) {
      log.warning("updater: updates 文件夹是个链接,不跟随也不动它,不下载");
      return std::nullopt;
    }
    files::create_private_dirs(dir, ec);
    if (files::is_link(dest_dir) || !fs::is_directory(fs::symlink_status(dir, ec))) return std::nullopt;
    const std::string& name = pkg.name;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      const std::string entry = files::u8string(it->path());
      if (files::is_link(entry)) {
        log.warning("updater: updates 里的 " + files::u8string(it->path().filename()) + " 是个链接,不跟随也不动它");
        continue;
      }
      if (!it->is_regular_file(e2)) continue;
      if (files::u8string(it->path().filename()) != name) files::remove_quietly(it->path());
    }
    const std::string dest = files::u8string(dir / files::u8path(name));
    if (files::is_link(dest)) return std::nullopt;  // logged above
    // The size the manifest names (with room for rounding), never above the cap.
    std::int64_t max_bytes = MAX_INSTALLER_BYTES;
    const Json& sz = pkg.size_mb;
    if (sz.is_number() && sz.get<double>() > 0 && sz.get<double>() < 512)
      max_bytes = std::min<std::int64_t>(
          MAX_INSTALLER_BYTES, static_cast<std::int64_t>((sz.get<double>() + 1) * 1.25 * (1 << 20)) + (1 << 20));
    std::string base = text_of(manifest.value("dl_base", Json()));
    std::string primary = package_url(base.empty() ? FALLBACK_URL() : base, name);
    std::string second = package_url(FALLBACK_URL(), name);
    auto ready = [&] { return verify_package(dest, latest, pkg.sha256, pkg.sig, options) == Verdict::ok; };
    // Downloaded before (a second 「立即更新」 after a restart or a refused
    // install): ready as it is, no request.
    if (ready()) return dest;
    for (const std::string& url : {primary, second}) {
      Fetch got = _download_one(ports, url, dest, progress, timeout, max_bytes);
      if (got == Fetch::complete) return dest;
      // The source has nothing past our bytes: complete, or (not the
      // package) gone so that the next source starts from zero.
      if (got == Fetch::at_end) {
        if (ready()) return dest;
        files::remove_quietly(files::u8path(dest));
      }
    }
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool verify_sha256(const std::string& path, const std::string& expected) {
  std::string want = utf8::ascii_lower(trim_ascii(expected));
  // A manifest without a digest never verifies.
  if (want.empty()) return false;
  try {
    std::ifstream in(files::u8path(path), std::ios::binary);
    if (!in) return false;
    platform::Sha256 h;
    std::string buf(CHUNK, '\0');
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      // The last read usually comes up short and ends the loop, but its bytes still have to be
      // hashed.
      if (in.gcount() > 0) h.update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
    }
    if (in.bad()) return false;
    return h.hex_digest() == want;
  } catch (const std::exception&) {
    return false;
  }
}

platform::DetachedStart install(const std::string& package_path, const Options& options) {
  std::string why = "no pkexec/apt-get or no graphical session";
  bool ready = options.installer_ready ? options.installer_ready() : platform::package_installer_ready(why);
  if (!ready) {
    platform::DetachedStart none;
    none.status = platform::DetachedStart::Status::unavailable;
    none.error = why;
    return none;
  }
  auto argv = platform::package_install_command(package_path);
  return options.launcher ? options.launcher(argv) : platform::start_package_install(argv);
}

std::pair<bool, std::string> in_quiet_window(std::optional<double> now, const Json* cfg) {
  std::string anchor = config::typed(cfg ? *cfg : Json()).trigger_time;
  auto mins = anchor_minutes(anchor);
  if (!mins) {
    anchor = config::Config{}.trigger_time;
    mins = anchor_minutes(anchor);
  }
  double t = now ? *now : platform::system_clock().now();
  timeutil::LocalTime lt = timeutil::local(t);
  int sec = lt.hour * 3600 + lt.minute * 60 + lt.second;
  int start = *mins * 60 - 600, end = *mins * 60 + 3600;  // same day only: no wrap
  if (sec >= start && sec < end) return {true, "靠近每日自动登录时刻(" + anchor + "),暂缓更新避免撞登录"};
  return {false, ""};
}

Json check_stats_snapshot() {
  std::lock_guard lock(stats().mu);
  return Json{
      {"count", stats().count}, {"fail", stats().fail}, {"last_at", stats().last_at}, {"latest", stats().latest}};
}

void _reset_check_stats() {
  std::lock_guard lock(stats().mu);
  stats().count = stats().fail = 0;
  stats().last_at = stats().latest = nullptr;
}

}  // namespace ronavi::updater
