#include "platform/linux/wlan_nmcli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/wlan_parse.h"

namespace ronavi::platform {
namespace linux_impl {

namespace {

double steady_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The search execvp makes: PATH's folders in order ("" is the working
// folder); without PATH, /bin and /usr/bin.
std::optional<std::string> search_path(const std::string& name, const char* path_env) {
  // An unset PATH differs from an empty one: the latter yields a single empty folder, so just the
  // bare name is tried. "/a::/b" tries /a/nmcli, nmcli, then /b/nmcli.
  std::string path = path_env ? path_env : "/bin:/usr/bin";
  size_t from = 0;
  for (;;) {
    size_t colon = path.find(':', from);
    std::string dir = path.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    std::string file = dir.empty() ? name : dir + "/" + name;
    struct stat st {};
    // A folder can pass X_OK too, so the regular-file test is what keeps one named like the tool
    // from matching.
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0) return file;
    if (colon == std::string::npos) return std::nullopt;
    from = colon + 1;
  }
}

}  // namespace

ToolLocator path_locator(std::string name) {
  struct Cache {
    std::mutex mu;
    bool known = false;
    std::string path_env;
    bool had_path = false;
    double looked_at = 0;
    std::optional<std::string> found;
  };
  // std::function copies its callable; the shared pointer keeps all copies on one cache and one
  // mutex.
  auto cache = std::make_shared<Cache>();
  return [name = std::move(name), cache]() -> std::optional<std::string> {
    constexpr double RECHECK_S = 60;
    const char* env = std::getenv("PATH");
    std::lock_guard lock(cache->mu);
    // had_path is compared separately because path_env is "" both for an unset and for an empty
    // PATH.
    bool same_path = cache->known && cache->had_path == (env != nullptr) && (!env || cache->path_env == env);
    if (same_path && steady_s() - cache->looked_at < RECHECK_S) return cache->found;
    cache->known = true;
    cache->had_path = env != nullptr;
    cache->path_env = env ? env : "";
    cache->looked_at = steady_s();
    // A miss is cached as well, so a newly installed tool can stay unseen for up to 60 seconds.
    cache->found = search_path(name, env);
    return cache->found;
  };
}

WlanRun NmcliWlan::nmcli(std::vector<std::string> args, double timeout_s) {
  std::string program = "nmcli";
  if (locate_) {
    auto where = locate_();
    if (!where) {
      WlanRun w;
      w.tool = "nmcli";
      w.error = "nmcli cannot be started";
      return w;
    }
    program = *where;
  }
  args.insert(args.begin(), program);
  // Untranslated words ("yes", "wifi") whatever the user's language; SSIDs
  // stay UTF-8.
  auto r = runner_.run(args, timeout_s, {}, {{"LC_ALL", "C.UTF-8"}});
  WlanRun w;
  w.tool = "nmcli";
  if (!r.started) {
    w.error = "nmcli cannot be started";
    return w;
  }
  if (r.timed_out) {
    w.error = fmt::format("nmcli timed out after {} s", timeout_s);
    return w;
  }
  // Means nmcli finished by itself, not that it succeeded; a non-zero exit code still gets here.
  w.ran = true;
  w.exit_code = r.exit_code;
  w.out = std::move(r.out);
  w.err = std::move(r.err);
  return w;
}

WlanInterfaces NmcliWlan::interfaces() {
  WlanInterfaces r;
  r.run = nmcli({"-t", "-f", "DEVICE,TYPE,STATE,CONNECTION", "device", "status"}, 15);
  if (!r.run.ran) return r;
  r.interfaces = wlanparse::nmcli_wifi_devices(r.run.out);
  // NetworkManager stopped (non-zero exit) or no WiFi device: no SSID.
  if (r.run.exit_code != 0 || r.interfaces.empty()) return r;
  // "--rescan no" reads the list NetworkManager already holds, without waiting for a radio scan.
  // If this second command fails, the interfaces are still returned, without an SSID.
  auto list = nmcli({"-t", "-f", "ACTIVE,SSID,DEVICE", "device", "wifi", "list", "--rescan", "no"}, 15);
  if (!list.ok()) return r;
  r.ssid = wlanparse::nmcli_active_ssid(list.out);
  for (const auto& l : wlanparse::lines(list.out)) {
    auto f = wlanparse::nmcli_fields(l);
    // Fields "yes", "Cafe", "wlan0" set Cafe on the interface named wlan0; the first active row
    // for a device wins.
    if (f.size() < 3 || f[0] != "yes") continue;
    for (auto& i : r.interfaces)
      if (i.name == f[2] && !i.ssid) i.ssid = f[1];
  }
  return r;
}

WlanProfiles NmcliWlan::saved_profiles() {
  WlanProfiles r;
  r.run = nmcli({"-t", "-f", "NAME,TYPE", "connection", "show"}, 15);
  if (r.run.ok()) r.names = wlanparse::nmcli_wifi_connections(r.run.out);
  return r;
}

WlanScan NmcliWlan::scan() {
  WlanScan r;
  r.run = nmcli({"-t", "-f", "SSID,SIGNAL", "device", "wifi", "list"}, 20);
  if (r.run.ok()) r.seen = wlanparse::nmcli_networks(r.run.out);
  return r;
}

WlanRun NmcliWlan::add_profile(const std::string& ssid, const std::string&) {
  return nmcli({"connection", "add", "type", "wifi", "con-name", ssid, "ssid", ssid, "connection.autoconnect", "no"},
               15);
}

// Activates by connection name, so the SSID is unused. The 5 seconds left over let nmcli report
// its own failure before the runner kills it.
WlanRun NmcliWlan::connect(const std::string&, const std::string& profile) {
  // nmcli waits for the activation; keep that wait inside the time limit.
  return nmcli({"--wait", "10", "connection", "up", "id", profile}, 15);
}

}  // namespace linux_impl

Wlan& system_wlan() {
  static linux_impl::NmcliWlan wlan(system_process_runner(), linux_impl::path_locator("nmcli"));
  return wlan;
}

}  // namespace ronavi::platform
