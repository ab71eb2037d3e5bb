#pragma once
// Doubles of the notice ports. A test sets the delivery record the toaster
// answers and reads the notices asked for.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/registration.h"
#include "platform/toaster.h"

namespace ronavi::test {

class FakeToaster : public platform::Toaster {
 public:
  // What show() answers; by default the service shows the notice.
  platform::Delivery answer{
      platform::Channel::service, {{platform::Channel::service, "D-Bus", platform::Outcome::shown, "", -1}}, {}};
  bool present = false;

  std::vector<platform::Notice> notices;  // every notice asked for, in order

  platform::Delivery show(const platform::Notice& n) override {
    notices.push_back(n);
    return answer;
  }
  bool window_present() override { return present; }
  size_t shown() const { return notices.size(); }
};

class FakeRegistration : public platform::Registration {
 public:
  // Set by the test alone: register_protocol records its call but does not change this.
  bool protocol = true;
  platform::RegStatus protocol_answer{true, ""};
  platform::RegStatus identity_answer{true, ""};
  std::vector<std::string> protocol_exes;
  // A call without an icon still adds an empty entry, so the size is the number of identity
  // registrations.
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
