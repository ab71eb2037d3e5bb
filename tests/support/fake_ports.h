#pragma once
// Simple doubles of the WiFi, system-information, process and desktop ports.
// Fields are public: a test sets what the port answers and reads what it was
// asked.

#include <deque>
#include <map>
#include <set>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "platform/desktop.h"
#include "platform/process.h"
#include "platform/sysinfo.h"
#include "platform/wlan.h"

namespace ronavi::test {

// A WiFi-tool command that ran with `code` and the given outputs.
inline platform::WlanRun wlan_ran(int code = 0, std::string out = "", std::string err = "") {
  platform::WlanRun r;
  r.ran = true;
  r.exit_code = code;
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}

class FakeWlan : public platform::Wlan {
 public:
  // The current SSID. `ssid_script` answers the next queries first, one
  // entry each, then `ssid` answers the rest.
  std::optional<std::string> ssid;
  std::deque<std::optional<std::string>> ssid_script;
  int ssid_calls = 0;
  bool interfaces_fail = false;  // the tool cannot be run

  std::set<std::string> profiles;
  bool profiles_fail = false;

  // What scan() answers.
  platform::WlanScan scan_result{wlan_ran(), {}};

  bool add_ok = true;                                         // add_profile succeeds
  std::vector<std::pair<std::string, std::string>> added;     // (ssid, xml text read from the file)
  std::vector<std::pair<std::string, std::string>> connects;  // (ssid, profile)
  platform::WlanRun connect_result = wlan_ran();
  // Called after each connect command (e.g. to make the SSID current).
  std::function<void(FakeWlan&)> on_connect;

  std::optional<std::string> current_ssid() override {
    auto r = interfaces();
    return r.run.ran ? r.ssid : std::nullopt;
  }
  platform::WlanInterfaces interfaces() override {
    ++ssid_calls;
    platform::WlanInterfaces r;
    if (interfaces_fail) {
      r.run.error = "netsh not found";
      return r;
    }
    r.run = wlan_ran();
    if (!ssid_script.empty()) {
      r.ssid = ssid_script.front();
      ssid_script.pop_front();
    } else {
      r.ssid = ssid;
    }
    r.interfaces.push_back({"WLAN", r.ssid ? "connected" : "disconnected", r.ssid});
    return r;
  }
  platform::WlanProfiles saved_profiles() override {
    platform::WlanProfiles r;
    if (profiles_fail) {
      r.run.error = "netsh not found";
      return r;
    }
    r.run = wlan_ran();
    r.names = profiles;
    return r;
  }
  platform::WlanScan scan() override { return scan_result; }
  platform::WlanRun add_profile(const std::string& name, const std::string& xml_path) override {
    added.emplace_back(name, files::read(files::u8path(xml_path)).value_or("<unreadable>"));
    if (!add_ok) return wlan_ran(1, "", "profile rejected");
    profiles.insert(name);
    return wlan_ran();
  }
  platform::WlanRun connect(const std::string& name, const std::string& profile) override {
    connects.emplace_back(name, profile);
    if (on_connect) on_connect(*this);
    return connect_result;
  }
};

class FakeSystemInfo : public platform::SystemInfo {
 public:
  bool default_route = true;
  std::vector<platform::Ipv4Route> routes;
  std::optional<timeutil::LocalTime> boot;
  std::vector<std::string> antivirus;
  // Queries that throw: "route" (the route table), "boot", "antivirus".
  std::set<std::string> fail;
  std::vector<platform::NetInterface> interfaces;
  bool interfaces_fail = false;

  bool has_default_route() override {
    check("route");
    return default_route;
  }
  std::vector<platform::Ipv4Route> ipv4_routes() override {
    check("route");
    return routes;
  }
  std::optional<timeutil::LocalTime> boot_time() override {
    check("boot");
    return boot;
  }
  std::vector<std::string> antivirus_products() override {
    check("antivirus");
    return antivirus;
  }
  std::vector<platform::NetInterface> net_interfaces() override {
    if (interfaces_fail) throw platform::SysInfoError("interface enumeration failed");
    return interfaces;
  }

 private:
  void check(const std::string& query) const {
    if (fail.count(query)) throw platform::SysInfoError(query + " query failed");
  }
};

// A program that ran and ended with `code`.
inline platform::ProcessResult answer(int code, std::string out, std::string err = "") {
  platform::ProcessResult r;
  r.started = true;
  r.exit_code = code;
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}

// Answers each run() with the next scripted result (or `fallback`), and
// records the argument lists.
class FakeProcessRunner : public platform::ProcessRunner {
 public:
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string> inputs;
  std::deque<platform::ProcessResult> script;
  // When set, decides the answer from the argument list.
  std::function<platform::ProcessResult(const std::vector<std::string>&)> handler;
  platform::ProcessResult fallback{true, false, 0, "", ""};
  std::vector<std::vector<std::string>> detached;

  platform::ProcessResult run(const std::vector<std::string>& argv, double, std::string_view input,
                              const std::map<std::string, std::string>&) override {
    calls.push_back(argv);
    inputs.emplace_back(input);
    if (handler) return handler(argv);
    if (!script.empty()) {
      auto r = script.front();
      script.pop_front();
      return r;
    }
    return fallback;
  }
  bool spawn_detached(const std::vector<std::string>& argv) override {
    detached.push_back(argv);
    return true;
  }
};

class FakeDesktop : public platform::Desktop {
 public:
  bool answer = true;
  std::vector<std::string> opened;
  bool open_url(const std::string& url) override {
    opened.push_back(url);
    return answer;
  }
};

}  // namespace ronavi::test
