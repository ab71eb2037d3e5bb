#include "app/entry.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "core/config.h"
#include "core/crashlog.h"
#include "core/ensure.h"
#include "core/feedback.h"
#include "core/logsetup.h"
#include "core/notify.h"
#include "core/paths.h"
#include "core/util/utf8.h"
#include "core/vault.h"
#include "platform/env.h"

namespace ronavi::entry {
namespace {

const std::string kUatUid = "UAT_FAKE";
const std::string kUatService = "RonaviUAT";
// Belongs to no account: the acceptance tests only need some password.
const std::string kUatPlaceholderPassword = "uat-placeholder";
const std::string kDeepLinkPrefix = "ronavi://";

bool contains(const std::vector<std::string>& v, const std::string& w) {
  return std::find(v.begin(), v.end(), w) != v.end();
}

// The word after `flag`, or nullptr when the flag is absent or last.
const std::string* value_after(const std::vector<std::string>& args, const std::string& flag) {
  auto it = std::find(args.begin(), args.end(), flag);
  if (it == args.end() || it + 1 == args.end()) return nullptr;
  return &*(it + 1);
}

// Leading and trailing '/' and ' ' removed, lower-cased.
std::string route_form(std::string_view s) {
  size_t b = s.find_first_not_of("/ ");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of("/ ");
  return utf8::ascii_lower(s.substr(b, e - b + 1));
}

}  // namespace

const std::vector<std::string>& VIEWS() {
  static const std::vector<std::string> v{"main", "creds", "settings"};
  return v;
}

Command parse(const std::vector<std::string>& args) {
  Command cmd;
  cmd.uat = contains(args, "--uat");
  if (contains(args, "--ensure")) {
    cmd.mode = Mode::ensure;
    const std::string* t = value_after(args, "--trigger");
    cmd.trigger = t ? *t : "calendar";
    return cmd;
  }
  if (contains(args, "--clear-creds")) {
    cmd.mode = Mode::clear_creds;
    return cmd;
  }
  cmd.mode = Mode::gui;
  std::string remainder;
  for (const auto& w : args) {
    if (w.rfind(kDeepLinkPrefix, 0) == 0) {  // case-sensitive on purpose
      remainder = route_form(std::string_view(w).substr(kDeepLinkPrefix.size()));
      break;
    }
  }
  if (contains(notify::OPEN_ROUTES(), remainder)) cmd.open_route = remainder;
  if (const std::string* r = value_after(args, "--open-route")) {
    std::string form = route_form(*r);
    if (contains(notify::OPEN_ROUTES(), form)) cmd.open_route = form;
  }
  if (cmd.open_route.empty() && contains(VIEWS(), remainder)) cmd.view = remainder;
  return cmd;
}

void apply_uat(const Command& cmd) {
  if (!cmd.uat) return;
  auto current = platform::env_get("RONAVI_DATA_DIR");
  if (current && !current->empty()) return;  // an explicit directory wins
  platform::env_set("RONAVI_DATA_DIR", paths::uat_data_dir());
}

void seed_fake_account() {
  Logger log{"ronavi.main"};
  try {
    Json cfg = config::load();
    if (!cfg.value("uid", Json("")).is_string() || cfg["uid"].get<std::string>() != kUatUid) {
      log.info("UAT: 写假配置 uid=UAT_FAKE");
      cfg["uid"] = kUatUid;
      const Json& tt = cfg["trigger_time"];
      if (!tt.is_string() || tt.get<std::string>().empty()) cfg["trigger_time"] = "07:00";
      cfg["master"] = true;
      config::save(cfg);
    }
  } catch (const std::exception& e) {
    log.exception("UAT: 写假配置失败", crashlog::format_trace(e));
  }
  try {
    if (!vault::has_password(kUatUid, kUatService)) {
      log.info("UAT: 写 vault 假密码(service=RonaviUAT)");
      vault::set_password(kUatUid, kUatPlaceholderPassword, kUatService);
    }
  } catch (const std::exception& e) {
    log.exception("UAT: vault 写假密码失败(可能没凭据管理器)", crashlog::format_trace(e));
  }
}

// Queued feedback goes out after every keep-online run; nothing here may
// change the run's status.
void pump_feedback_queue() {
  try {
    feedback::pump();
  } catch (const std::exception& e) {
    Logger{"ronavi.main"}.exception("ensure: 反馈补发失败", crashlog::format_trace(e));
  } catch (...) {
    Logger{"ronavi.main"}.error("ensure: 反馈补发失败");
  }
}

int run_ensure(const std::string& trigger) {
  crashlog::install("ensure");
  // An error escaping the run is left uncaught on purpose: the crash
  // handler records it and the process ends with status 1 (and no pump).
  int status = ensure::run(trigger);
  pump_feedback_queue();
  return status;
}

namespace {

int clear_creds() {
  std::string uid;
  try {
    Json cfg = config::load();
    if (cfg.contains("uid") && cfg["uid"].is_string()) uid = cfg["uid"].get<std::string>();
  } catch (const std::exception&) {
  }
  try {
    vault::delete_all_service_entries();
  } catch (const std::exception&) {
    if (!uid.empty()) {
      try {
        vault::delete_password(uid);
      } catch (const std::exception&) {
      }
    }
  }
  return 0;  // the uninstaller's clean-up has nobody to report to
}

}  // namespace

int main(const std::vector<std::string>& args) {
  Command cmd = parse(args);
  apply_uat(cmd);
  logsetup::setup();
  if (auto fake = platform::env_get("RONAVI_FAKE_LOGIN"); fake && *fake == "1") seed_fake_account();
  switch (cmd.mode) {
    case Mode::ensure:
      crashlog::install("ensure");
      return run_ensure(cmd.trigger);
    case Mode::clear_creds:
      return clear_creds();
    case Mode::gui:
      break;
  }
  std::fprintf(stderr, "ronavi: the window (GUI mode) is not built in this version\n");
  return 2;
}

}  // namespace ronavi::entry
