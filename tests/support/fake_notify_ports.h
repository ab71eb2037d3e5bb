#pragma once
// Doubles of the notice ports. A test sets what each channel answers and
// reads what was shown.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/registration.h"
#include "platform/toaster.h"

namespace ronavi::test {

class FakeToaster : public platform::Toaster {
 public:
  platform::PrimaryResult primary_answer{platform::PrimaryOutcome::delivered, "", std::nullopt};
  platform::FallbackResult fallback_answer{platform::FallbackResult::ok, 0, ""};
  platform::LastResortResult last_answer{platform::LastResortResult::shown, ""};
  bool present = false;

  std::vector<platform::ToastRequest> primaries, fallbacks;
  std::vector<std::pair<std::string, std::string>> balloons;  // {title, message}

  platform::PrimaryResult primary(const platform::ToastRequest& r) override {
    primaries.push_back(r);
    return primary_answer;
  }
  platform::FallbackResult fallback(const platform::ToastRequest& r) override {
    fallbacks.push_back(r);
    return fallback_answer;
  }
  platform::LastResortResult last_resort(const std::string& t, const std::string& m) override {
    balloons.emplace_back(t, m);
    return last_answer;
  }
  bool window_present() override { return present; }
  // Notices shown by the first channel, as {title, message, launch}.
  size_t shown() const { return primaries.size(); }
};

class FakeRegistration : public platform::Registration {
 public:
  bool protocol = true;
  platform::RegStatus protocol_answer{true, ""};
  platform::RegStatus identity_answer{true, ""};
  std::vector<std::string> protocol_exes;
  std::vector<std::optional<platform::IconRef>> identity_icons;

  // Shell links by path: the identity they carry ("" = none).
  std::map<std::string, std::string> links;
  std::map<std::string, std::string> targets;
  std::vector<std::string> refuse;  // paths whose read-write load fails
  std::vector<std::string> stamped;
  std::vector<std::pair<std::string, std::string>> created;  // {path, target}
  std::vector<platform::StartMenuLink> start_menu;

  platform::RegStatus register_protocol(const std::string& exe) override {
    protocol_exes.push_back(exe);
    return protocol_answer;
  }
  bool protocol_registered() override { return protocol; }
  platform::RegStatus register_app_identity(const std::string&, const std::string&,
                                            const std::optional<platform::IconRef>& icon) override {
    identity_icons.push_back(icon);
    return identity_answer;
  }
  bool app_identity_registered(const std::string&) override { return identity_answer.ok; }
  std::vector<platform::StartMenuLink> start_menu_links() override { return start_menu; }
  platform::ShortcutIdentity read_shortcut_identity(const std::string& lnk) override {
    auto it = links.find(lnk);
    if (it == links.end()) return {false, std::nullopt, "IPersistFile.Load hr=0x80070002"};
    if (it->second.empty()) return {true, std::nullopt, ""};
    return {true, it->second, ""};
  }
  platform::RegStatus stamp_shortcut(const std::string& lnk, const std::string& aumid) override {
    for (const auto& r : refuse)
      if (r == lnk) return {false, "IPersistFile.Load hr=0x80070005"};
    stamped.push_back(lnk);
    links[lnk] = aumid;
    return {true, ""};
  }
  platform::RegStatus create_stamped_shortcut(const std::string& lnk, const std::string& target,
                                              const std::string& aumid) override {
    created.emplace_back(lnk, target);
    links[lnk] = aumid;
    return {true, ""};
  }
  std::optional<std::string> shortcut_target(const std::string& lnk) override {
    auto it = targets.find(lnk);
    if (it == targets.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace ronavi::test
