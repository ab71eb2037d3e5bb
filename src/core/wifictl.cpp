#include "core/wifictl.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <system_error>

#include "core/logsetup.h"
#include "base/files.h"
#include "base/utf8.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/ports.h"
#include "base/newfile.h"
#include "platform/wlan.h"

namespace ronavi::wifictl {
namespace {

namespace fs = std::filesystem;
const Logger log_{"ronavi.core.wifictl"};

fs::path temp_of(const Options& o) { return files::u8path(o.temp_dir.empty() ? platform::temp_dir() : o.temp_dir); }

// Plain string order would put "medium" before "strong", so rows sort by this rank; any other text
// ranks with "weak".
int tier_order(const std::string& tier) { return tier == "strong" ? 0 : tier == "medium" ? 1 : 2; }

// Only &, < and > are replaced: both places are element text.
std::string xml_text(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out.push_back(c);
  }
  return out;
}

// Standard error, else standard output, trimmed, cut to `n` characters.
std::string command_text(const platform::WlanRun& r, size_t n) {
  std::string e = utf8::trim(r.err);
  if (e.empty()) e = utf8::trim(r.out);
  return utf8::head(e, n);
}

// The file clock may count from its own epoch, so the time is converted before it can be compared
// with Clock::now(), which is Unix seconds. Throws when the time cannot be read; the sweep catches
// that per file.
double unix_mtime(const fs::path& p) {
  auto ft = fs::last_write_time(p);
  auto sys = std::chrono::file_clock::to_sys(ft);
  return std::chrono::duration<double>(sys.time_since_epoch()).count();
}

}  // namespace

Json to_json(const std::vector<ScanRow>& rows) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(r.to_json());
  return out;
}

std::string signal_tier(int percent) {
  if (percent >= 66) return "strong";
  if (percent >= 33) return "medium";
  return "weak";
}

std::string build_open_profile_xml(const std::string& ssid) {
  const std::string name = xml_text(ssid);
  std::string x;
  x += "<?xml version=\"1.0\"?>\n";
  x += "<WLANProfile xmlns=\"http://www.microsoft.com/networking/WLAN/profile/v1\">\n";
  x += "    <name>" + name + "</name>\n";
  x += "    <SSIDConfig><SSID><name>" + name + "</name></SSID></SSIDConfig>\n";
  x += "    <connectionType>ESS</connectionType>\n";
  x += "    <connectionMode>manual</connectionMode>\n";
  x += "    <MSM><security><authEncryption>\n";
  x += "        <authentication>open</authentication>\n";
  x += "        <encryption>none</encryption>\n";
  x += "        <useOneX>false</useOneX>\n";
  x += "    </authEncryption></security></MSM>\n";
  x += "</WLANProfile>\n";
  return x;
}

std::optional<std::string> current_ssid(const platform::Ports& ports) {
  auto r = ports.wlan.interfaces();
  if (!r.run.ran) {
    log_.warning(fmt::format("wifictl: 探测接口失败: {}", r.run.error));
    return std::nullopt;
  }
  if (!r.ssid) return std::nullopt;
  std::string s = utf8::trim(*r.ssid);
  if (s.empty()) return std::nullopt;
  return s;
}

std::vector<ScanRow> scan_networks(const platform::Ports& ports) {
  auto r = ports.wlan.scan();
  if (!r.run.ran) throw WifiScanError("扫描命令失败: " + r.run.error);
  if (r.run.exit_code != 0) {
    std::string m = command_text(r.run, 120);
    throw WifiScanError(m.empty() ? r.run.tool + " 失败" : m);
  }
  std::map<std::string, int> best;
  for (const auto& s : r.seen) {
    std::string name = utf8::trim(s.ssid);
    if (name.empty()) continue;  // hidden network
    auto [it, fresh] = best.emplace(name, s.percent);
    if (!fresh) it->second = std::max(it->second, s.percent);
  }
  if (best.empty()) throw WifiScanError("没有扫到可见网络");
  std::vector<ScanRow> rows;
  for (const auto& [name, p] : best) rows.push_back({name, signal_tier(p)});
  // UTF-8 byte order is code-point order.
  std::stable_sort(rows.begin(), rows.end(), [](const ScanRow& a, const ScanRow& b) {
    int ta = tier_order(a.signal), tb = tier_order(b.signal);
    return ta != tb ? ta < tb : a.ssid < b.ssid;
  });
  return rows;
}

std::vector<std::string> saved_profiles(const platform::Ports& ports) {
  auto r = ports.wlan.saved_profiles();
  if (!r.run.ran) {
    log_.warning(fmt::format("wifictl: 列 profile 失败: {}", r.run.error));
    return {};
  }
  return {r.names.begin(), r.names.end()};
}

void sweep_stale_profiles(const platform::Ports& ports, const Options& options) {
  const double now = ports.clock.now();
  std::error_code ec;
  fs::directory_iterator it(temp_of(options), ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    try {
      const fs::path& p = it->path();
      if (files::u8string(p.filename()).rfind(TMP_PREFIX, 0) != 0) continue;
      if (now - unix_mtime(p) > TMP_STALE_S) fs::remove(p);
    } catch (const std::exception&) {
      // This file only; the sweep goes on.
    }
  }
}

bool add_open_profile(const platform::Ports& ports, const std::string& ssid, const Options& options) {
  sweep_stale_profiles(ports, options);
  fs::path dir = temp_of(options);
  fs::path file;
  bool ok = false;
  try {
    std::string doc = build_open_profile_xml(ssid), crlf;
    for (char c : doc) {
      if (c == '\n')
        crlf += "\r\n";
      else
        crlf.push_back(c);
    }
    // Created exclusively: a name that is taken (in a folder others share)
    // is never written through; only a file made here is removed after.
    for (int i = 0; i < 8 && file.empty(); ++i) {
      fs::path candidate = dir / files::u8path(std::string(TMP_PREFIX) + files::random_token(16) + ".xml");
      if (files::write_new_file(files::u8string(candidate), crlf)) file = candidate;
    }
    if (file.empty()) throw std::runtime_error("no free name for the profile file in " + files::u8string(dir));
    auto r = ports.wlan.add_profile(ssid, files::u8string(file));
    if (!r.ran) throw std::runtime_error(r.error);
    ok = r.exit_code == 0;
  } catch (const std::exception& e) {
    log_.warning(fmt::format("wifictl: 建开放 profile 失败: {}", e.what()));
    ok = false;
  }
  if (!file.empty()) files::remove_quietly(file);
  return ok;
}

bool connect(const platform::Ports& ports, const std::string& ssid, double timeout,
             const std::function<void()>& progress, const Options& options) {
  if (ssid.empty()) throw WifiConnectError("没有指定要连的网络");
  if (current_ssid(ports) == ssid) return true;

  auto& wlan = ports.wlan;
  auto& clock = ports.clock;
  auto& sleeper = ports.sleeper;
  auto saved = saved_profiles(ports);
  std::string profile = ssid;
  if (std::find(saved.begin(), saved.end(), ssid) == saved.end()) {
    if (!add_open_profile(ports, ssid, options))
      throw WifiConnectError("这个网络需要密码,请先在系统 WiFi 列表里连一次,若纳才能接管它");
    log_.info(fmt::format("wifictl: 已为开放网络 '{}' 创建临时 profile", ssid));
  }

  const double deadline = clock.monotonic() + timeout;
  int attempt = 0;
  while (clock.monotonic() < deadline) {
    ++attempt;
    auto r = wlan.connect(ssid, profile);
    if (!r.ran)
      log_.warning(fmt::format("wifictl: connect 异常: {}", r.error));
    else if (r.exit_code != 0)
      log_.warning(fmt::format("wifictl: connect 返回非零: {}", command_text(r, 80)));
    const double poll_deadline = std::min(clock.monotonic() + CONNECT_REISSUE_S, deadline);
    while (clock.monotonic() < poll_deadline) {
      sleeper.sleep(CONNECT_POLL_S);
      if (progress) progress();
      if (current_ssid(ports) == ssid) {
        log_.info(fmt::format("wifictl: 已连上 '{}'(第 {} 次尝试)", ssid, attempt));
        return true;
      }
    }
    if (progress) progress();
  }
  return false;
}

}  // namespace ronavi::wifictl
