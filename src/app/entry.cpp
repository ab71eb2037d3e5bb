#include "app/entry.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "app/gui.h"
#include "core/config.h"
#include "core/crashlog.h"
#include "core/datafiles.h"
#include "core/ensure.h"
#include "core/feedback.h"
#include "core/logsetup.h"
#include "core/notify.h"
#include "core/paths.h"
#include "base/files.h"
#include "core/selfheal.h"
#include "base/utf8.h"
#include "core/vault.h"
#include "core/watch.h"
#include "core/version.h"
#include "platform/env.h"
#include "platform/ports.h"

namespace ronavi::app::entry {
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
  // Only the first occurrence counts, and the word behind it is taken as it stands: "--trigger
  // wake --trigger boot" gives "wake".
  auto it = std::find(args.begin(), args.end(), flag);
  if (it == args.end() || it + 1 == args.end()) return nullptr;
  // Points into args, so the result is valid only while that vector exists unchanged.
  return &*(it + 1);
}

// Leading and trailing '/' and ' ' removed, lower-cased.
std::string route_form(std::string_view s) {
  // "/Settings/ " has its first kept character at 1 and its last at 8, so 8 characters are cut out
  // and lowered to "settings". Input made only of slashes and spaces gives an empty string.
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

const std::vector<std::string>& OPTIONS() {
  static const std::vector<std::string> v{"--ensure", "--trigger",   "--clear-creds", "--watch",  "--open-route",
                                          "--uat",    "--no-window", "--help",        "--version"};
  return v;
}

// One matching word anywhere makes the whole command line tolerant, so "--help --ensure" performs
// the keep-online run instead of printing help.
bool tolerant(const std::vector<std::string>& args) {
  for (const auto& w : args)
    if (w.rfind(kDeepLinkPrefix, 0) == 0 || w == "--ensure" || w == "--open-route") return true;
  return false;
}

std::string unknown_option(const std::vector<std::string>& args) {
  // This also covers --open-route: its presence alone makes the start tolerant, so its value needs
  // no skipping in the loop below.
  if (tolerant(args)) return "";
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--trigger") {
      // Together with the loop's own increment this steps over two words, so a value that begins
      // with "--" is not reported as an option.
      ++i;  // its value
      continue;
    }
    // Words without a leading "--" pass unreported; parse simply finds no use for them.
    if (args[i].rfind("--", 0) == 0 && !contains(OPTIONS(), args[i])) return args[i];
  }
  return "";
}

Command parse(const std::vector<std::string>& args) {
  Command cmd;
  cmd.uat = contains(args, "--uat");
  if (!tolerant(args)) {
    if (contains(args, "--help")) {
      cmd.mode = Mode::help;
      return cmd;
    }
    if (contains(args, "--version")) {
      cmd.mode = Mode::version;
      return cmd;
    }
  }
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
  if (contains(args, "--watch")) {
    cmd.mode = Mode::watch;
    return cmd;
  }
  cmd.mode = Mode::gui;
  cmd.no_window = contains(args, "--no-window");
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
  // A variable that is set but empty counts as absent and is overwritten.
  if (current && !current->empty()) return;  // an explicit directory wins
  platform::env_set("RONAVI_DATA_DIR", paths::uat_data_dir());
}

void seed_fake_account(const platform::Ports& ports) {
  Logger log{"ronavi.main"};
  try {
    Json cfg = config::load();
    if (config::typed(cfg).uid != kUatUid) {
      log.info("UAT: 写假配置 uid=UAT_FAKE");
      cfg["uid"] = kUatUid;
      cfg["master"] = true;
      config::save(cfg);
    }
  } catch (const std::exception& e) {
    log.exception("UAT: 写假配置失败", crashlog::format_trace(e));
  }
  try {
    if (!vault::has_password(ports, kUatUid, kUatService)) {
      log.info("UAT: 写 vault 假密码(service=RonaviUAT)");
      vault::set_password(ports, kUatUid, kUatPlaceholderPassword, kUatService);
    }
  } catch (const std::exception& e) {
    log.exception("UAT: vault 写假密码失败(可能没凭据管理器)", crashlog::format_trace(e));
  }
}

// Queued feedback goes out after every keep-online run; nothing here may
// change the run's status.
void pump_feedback_queue(const platform::Ports& ports) {
  try {
    feedback::pump(ports);
  } catch (const std::exception& e) {
    Logger{"ronavi.main"}.exception("ensure: 反馈补发失败", crashlog::format_trace(e));
  } catch (...) {
    Logger{"ronavi.main"}.error("ensure: 反馈补发失败");
  }
}

int run_ensure(const std::string& trigger, const platform::Ports& ports) {
  crashlog::install("ensure");
  // An error escaping the run is left uncaught on purpose: the crash
  // handler records it and the process ends with status 1 (and no pump).
  ensure::Deps deps = ensure::system_deps(ports);
  int status = ensure::run(trigger, deps);
  pump_feedback_queue(ports);
  return status;
}

namespace {

int clear_creds(const platform::Ports& ports) {
  std::string uid;
  try {
    uid = config::typed(config::load()).uid;
  } catch (const std::exception&) {
  }
  try {
    vault::delete_all_service_entries(ports);
  } catch (const std::exception&) {
    if (!uid.empty()) {
      try {
        vault::delete_password(ports, uid);
      } catch (const std::exception&) {
      }
    }
  }
  // The tasks would start a program that is about to go.
  selfheal::remove_all_tasks(ports);
  return 0;  // the uninstaller's clean-up has nobody to report to
}

}  // namespace

std::string help_text() {
  return std::string("若纳 Ronavi ") + VERSION +
         ":让电脑保持校园网登录\n"
         "\n"
         "用法:ronavi [模式] [选项]\n"
         "\n"
         "模式:\n"
         "  (不带模式)            打开若纳窗口\n"
         "  ronavi://<视图>       打开窗口的 main、creds 或 settings 视图\n"
         "  --open-route <路由>   打开窗口的 v-form、v-status、v-success 或 v-feedback 页\n"
         "  --ensure              保持在线:检查网络,需要时登录,然后退出(计划任务用)\n"
         "  --trigger <名称>      随 --ensure:启动它的任务 calendar、boot、wake、patrol 或 network\n"
         "                        (network 只在断线时重新登录,别的都不做)\n"
         "  --watch               常驻:网络一恢复或睡眠唤醒就检查登录\n"
         "                        (Linux,由 ronavi-watch.service 运行)\n"
         "  --clear-creds         删除保存的密码和计划任务后退出(卸载时用)\n"
         "\n"
         "选项:\n"
         "  --uat                 验收测试模式:改用数据目录 RonaviUAT\n"
         "  --no-window           界面进程不开窗口,只打印页面地址\n"
         "  --help                显示本帮助\n"
         "  --version             显示版本和构建信息\n"
         "\n"
         "环境变量:\n"
         "  RONAVI_DATA_DIR       数据目录,现为 " +
         paths::data_dir() +
         "\n"
         "  RONAVI_STATIC_DIR     页面目录(默认是程序旁的 app/static)\n";
}

std::string version_text() { return std::string("ronavi ") + VERSION + "\n" + "构建:" + build_text() + "\n"; }

int main(const std::vector<std::string>& args, const platform::Ports& ports, const app::WindowFactory& window_factory) {
  Command cmd = parse(args);
  // Answered before anything touches the data directory.
  if (cmd.mode == Mode::help || cmd.mode == Mode::version) {
    std::fputs((cmd.mode == Mode::help ? help_text() : version_text()).c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  if (std::string bad = unknown_option(args); !bad.empty()) {
    std::fprintf(stderr, "ronavi: 不认识的选项 %s(ronavi --help 列出全部选项)\n", bad.c_str());
    return 2;
  }
  apply_uat(cmd);
  // Earlier versions, or a loose umask, left files readable by other users.
  bool private_data = datafiles::make_private(files::u8path(paths::data_dir()));
  logsetup::setup();
  if (!private_data) Logger{"ronavi.main"}.warning("main: 数据目录的权限没能收紧");
  if (auto fake = platform::env_get("RONAVI_FAKE_LOGIN"); fake && *fake == "1") seed_fake_account(ports);
  switch (cmd.mode) {
    case Mode::ensure:
      return run_ensure(cmd.trigger, ports);
    case Mode::clear_creds:
      return clear_creds(ports);
    case Mode::watch:
      crashlog::install("watch");
      return watch::run_system(ports, [] { return config::load(); });
    case Mode::gui:
    case Mode::help:
    case Mode::version:  // answered above
      break;
  }
  gui::Options opt;
  opt.window_factory = window_factory;
  opt.no_window = cmd.no_window;
  return gui::run(ports, cmd.view, cmd.open_route, opt);
}

}  // namespace ronavi::app::entry
