#pragma once
// Simple doubles of the WiFi, system-information and process ports.
// Fields are public: a test sets what the port answers and reads what it was
// asked.

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/sysinfo.h"
#include "platform/wlan.h"

namespace ronavi::test {

class FakeWlan : public platform::Wlan {
 public:
  std::optional<std::string> ssid;
  int ssid_calls = 0;
  std::optional<std::string> current_ssid() override {
    ++ssid_calls;
    return ssid;
  }
};

class FakeSystemInfo : public platform::SystemInfo {
 public:
  bool default_route = true;
  bool has_default_route() override { return default_route; }
};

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

}  // namespace ronavi::test
