#pragma once
// Self-update: the manifest on the program's site, the version comparison,
// the skipped version, the two-source download with resumption of this
// platform's package (the installer on Windows, the Debian package on
// Linux), its check against the signed digest, the detached start, the
// quiet window around the daily login, and the per-process check
// statistics.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "platform/detached.h"
#include "platform/ecdsa.h"

namespace ronavi::platform {
struct Ports;
}

namespace ronavi::updater {

inline constexpr double PROBE_TIMEOUT = 5;
inline constexpr std::size_t CHUNK = 65536;
inline constexpr double DOWNLOAD_TIMEOUT = 30;
// No installer is larger than this, whatever a manifest says.
inline constexpr std::int64_t MAX_INSTALLER_BYTES = 512ll << 20;

std::string DESKTOP_UA();    // "Ronavi-Desktop/<version>"
std::string FALLBACK_URL();  // the program's site

// What an update needs besides the platform's ports; empty members take
// the program's own.
struct Options {
  // Starts a detached command: argv[0] with its arguments (the installer
  // alone on Windows; the system's package installer on Linux).
  std::function<platform::DetachedStart(const std::vector<std::string>& argv)> launcher;
  // The system's package installer can run here (Linux); empty: looked up.
  std::function<bool()> installer_ready;
  // The update key; empty: the one built in (update_signature::builtin_key).
  std::function<std::optional<platform::P256Point>()> key;

  std::optional<platform::P256Point> update_key() const;
};

// Version text "x.y.z" as three numbers; see compare_versions.
std::array<long long, 3> parse_version(std::string_view v);
// -1, 0, +1: `local` older, equal, newer than `other`.
int compare_versions(std::string_view local, std::string_view other);
// Letters, digits, ".", "-", "+" only (1..64 of them): the only `latest`
// that may become part of a file name or a URL.
bool is_version_token(std::string_view latest);
// "ronavi-setup-<latest>.exe".
std::string installer_name(std::string_view latest);
// "ronavi_<latest>_amd64.deb".
std::string deb_name(std::string_view latest);
// What this platform installs: the installer on Windows, the Debian
// package on Linux (a Linux update never fetches or starts an .exe).
std::string package_name(std::string_view latest);
// The version in a package name of this platform, or "".
std::string package_version(std::string_view file_name);
// B without trailing "/" + "/" + file name.
std::string package_url(std::string_view base, std::string_view file_name);
std::string installer_url(std::string_view base, std::string_view latest);

// This platform's package as a manifest describes it: Windows `sha256`,
// `sig`, `size_mb`; Linux `deb_sha256`, `deb_sig`, `deb_size_mb`.
struct Package {
  std::string latest, name, sha256, sig;
  Json size_mb;  // as the manifest has it (null when missing)
};
Package package_of(const Json& manifest);

// A package file judged against its signed digest.
enum class Verdict { ok, digest_mismatch, bad_signature, no_key };
Verdict verify_package(const std::string& path, std::string_view latest, std::string_view sha256, std::string_view sig,
                       const Options& options = {});
// A manifest that calls for an urgent update to a version that is not
// newer than `local`: broken, never acted on.
bool urgent_without_newer(std::string_view local, const Json& manifest);

// The manifest object, or nullopt (counted as a failed check).
std::optional<Json> fetch_manifest(const platform::Ports& ports, double timeout = PROBE_TIMEOUT,
                                   std::optional<std::string> url = std::nullopt);
// {state, latest, size_mb, notes, min_version, sha256, dl_base}. A latest
// that is not newer than `local` is `current` whatever min_version says (no
// downgrade). Throws std::invalid_argument when size_mb is neither a number
// nor whole-number text.
Json evaluate(std::string_view local, const Json& manifest);
Json apply_skip(const Json& evaluated, const std::optional<std::string>& skipped);

// (received, total); total -1 when not (yet) announced.
using ProgressCb = std::function<void(std::int64_t received, std::int64_t total)>;
// This platform's package in `dest_dir`, or nullopt: a latest not newer
// than the running version, a build without an update key, an updates
// folder (or package) that is a link, and addresses other than https (or
// http to this machine) are refused before any request. A package already
// there and verified is given at once. Verify it with verify_package
// afterwards. Never throws.
std::optional<std::string> download(const platform::Ports& ports, const std::string& dest_dir, const Json& manifest,
                                    const ProgressCb& progress = {}, double timeout = DOWNLOAD_TIMEOUT,
                                    const Options& options = {});
// How one source's answer left `dest`.
enum class Fetch {
  failed,    // no usable answer; `dest` as it was, or holding a cut part to resume
  complete,  // the whole file (to be verified)
  at_end,    // 416 to a range at the file's end: nothing more to fetch here
};
// One source into `dest` (resuming what is there). Exposed for tests.
Fetch _download_one(const platform::Ports& ports, const std::string& url, const std::string& dest,
                    const ProgressCb& progress, double timeout, std::int64_t max_bytes);
bool verify_sha256(const std::string& path, const std::string& expected);
// Starts the package detached with the system's installer
// (platform/package.h); the result tells started (with pid) or why not,
// `unavailable` where that cannot run here (then the platform's
// package_manual_install_command).
platform::DetachedStart install(const std::string& package_path, const Options& options = {});

// (inside, reason) for `now` (default: the clock) and cfg's trigger_time.
std::pair<bool, std::string> in_quiet_window(std::optional<double> now = std::nullopt, const Json* cfg = nullptr);

// {count, fail, last_at, latest}.
Json check_stats_snapshot();
void _reset_check_stats();  // tests

}  // namespace ronavi::updater
