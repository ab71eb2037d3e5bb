#include "app/update_methods.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/config.h"
#include "core/crashlog.h"
#include "core/logsetup.h"
#include "core/notify.h"
#include "core/paths.h"
#include "base/files.h"
#include "base/fs.h"
#include "base/utf8.h"
#include "core/version.h"
#include "platform/clock.h"
#include "platform/package.h"
#include "platform/threadname.h"

namespace ronavi::app {
namespace {

namespace fs = std::filesystem;
const Logger log{"ronavi.app.api"};

Json ok(const Json& data) { return Json{{"ok", true}, {"data", data}}; }
// The code is the same for all errors built here, so reason is what tells special cases apart; it
// is left out when empty.
Json err(const std::string& message, const std::string& reason = "") {
  Json e{{"ok", false}, {"code", "INTERNAL"}, {"message", message}};
  if (!reason.empty()) e["reason"] = reason;
  return e;
}

double now_of(const UpdateContext& ctx) { return ctx.ports.clock.now(); }

Json load_config_or_empty() {
  try {
    return config::load();
  } catch (const std::exception&) {
    return Json::object();  // the default trigger time then applies
  }
}

// The answer when no check was made or none succeeded: the running version stands as the latest,
// with the same quiet-window fields that a real check adds.
Json current_only(const Json& cfg, const UpdateContext& ctx) {
  auto [inside, reason] = updater::in_quiet_window(now_of(ctx), &cfg);
  Json d = Json::object();
  d["state"] = "current";
  d["latest"] = VERSION;
  d["size_mb"] = 0;
  d["notes"] = "";
  d["min_version"] = nullptr;
  d["sha256"] = "";
  d["in_quiet_window"] = inside;
  d["quiet_reason"] = reason;
  return d;
}

std::optional<std::string> read_skipped() {
  auto bytes = files::read(files::u8path(paths::update_state_path()));
  // A missing file, bad JSON, a wrong type and an empty string all mean that no version is
  // skipped.
  if (!bytes) return std::nullopt;
  auto doc = json::parse(*bytes);
  if (!doc || !doc->is_object() || !doc->contains("skipped") || !(*doc)["skipped"].is_string()) return std::nullopt;
  std::string s = (*doc)["skipped"].get<std::string>();
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

// The two small pointer files are written in place, as the page's other
// readers expect.
bool write_in_place(const std::string& path, const Json& doc) {
  try {
    fs::path p = files::u8path(path);
    if (files::is_link(path)) return false;  // never written through
    files::write_in_place(p, json::dump_compact(doc));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// mu guards the other three fields. ver and size_mb describe the current run and are meaningful
// only while running is true.
struct Pipeline {
  std::mutex mu;
  bool running = false;
  std::string ver;
  long long size_mb = 0;
};
Pipeline& pipeline() {
  static Pipeline p;
  return p;
}

// A build made without the publisher's key trusts no package.
constexpr const char* MSG_NO_UPDATE_KEY = "这个版本没带更新公钥,没法安全地自动更新,请到官网下载新版本";

void log_broken_urgent(const Json& manifest) {
  log.warning(fmt::format("api: 更新清单说必须更新,可 latest {} 不比当前 {} 新:清单有误,不理会",
                          utf8::sanitize(manifest.value("latest", Json()).dump().substr(0, 64)), VERSION));
}

void emit(const UpdateContext& ctx, const Json& payload) {
  // Unless pipeline_inline is set, this runs on the pipeline's thread, so the receiver must accept
  // calls from there.
  if (ctx.emit) ctx.emit("update_progress", payload);
}

}  // namespace

bool update_pipeline_running() {
  std::lock_guard lock(pipeline().mu);
  return pipeline().running;
}

void _update_pipeline(const Json& manifest, const std::string& ver, const UpdateContext& ctx) {
  try {
    emit(ctx, Json{{"ver", ver}, {"pct", 0}, {"phase", "downloading"}});
    long long last = 0;
    auto progress = [&](std::int64_t received, std::int64_t total) {
      long long pct = total > 0 ? static_cast<long long>(received * 100 / total) : -1;
      if (pct == -1 || pct >= last + 5 || received == total) {
        emit(ctx, Json{{"ver", ver}, {"pct", pct}, {"phase", "downloading"}});
        last = pct;
      }
    };
    auto path =
        updater::download(ctx.ports, paths::updates_dir(), manifest, progress, updater::DOWNLOAD_TIMEOUT, ctx.updater);
    if (!path) {
      emit(ctx, Json{{"ver", ver}, {"pct", 0}, {"phase", "failed"}, {"reason", "download_failed"}});
      return;
    }
    emit(ctx, Json{{"ver", ver}, {"pct", 100}, {"phase", "verifying"}});
    const updater::Package pkg = updater::package_of(manifest);
    auto verdict = updater::verify_package(*path, pkg.latest, pkg.sha256, pkg.sig, ctx.updater);
    if (verdict != updater::Verdict::ok) {
      // Kept only when both the digest and the publisher's signature hold.
      files::remove_quietly(files::u8path(*path));
      std::string reason = verdict == updater::Verdict::digest_mismatch ? "sha256_mismatch" : "signature_invalid";
      if (verdict != updater::Verdict::digest_mismatch) log.warning("api: 更新包的签名不对,已删掉");
      emit(ctx, Json{{"ver", ver}, {"pct", 100}, {"phase", "failed"}, {"reason", reason}});
      return;
    }
    long long size_mb = 0;
    try {
      size_mb = updater::evaluate(VERSION, manifest)["size_mb"].get<long long>();
    } catch (const std::exception&) {
    }
    Json pointer{{"path", files::u8string(fs::absolute(files::u8path(*path)))},
                 {"size_mb", size_mb},
                 {"sha256", pkg.sha256},
                 {"sig", pkg.sig}};
    if (!write_in_place(paths::pending_installer_path(), pointer)) log.warning("api: 写 pending_installer.json 失败");
    emit(ctx, Json{{"ver", ver}, {"pct", 100}, {"phase", "ready"}});
  } catch (const std::exception& e) {
    log.exception("api: update pipeline 异常", crashlog::format_trace(e));
    emit(ctx, Json{{"ver", ver}, {"pct", 0}, {"phase", "failed"}, {"reason", "download_failed"}});
  }
}

Json checkUpdate(const Json&, const UpdateContext& ctx) {
  Json cfg = load_config_or_empty();
  try {
    bool shown = false;
    try {
      shown = ctx.window && (ctx.window_present ? ctx.window_present() : notify::gui_window_present(ctx.ports));
    } catch (...) {
    }
    if (!shown) return ok(current_only(cfg, ctx));  // nobody looks: no request
    auto manifest = updater::fetch_manifest(ctx.ports, updater::PROBE_TIMEOUT);
    if (!manifest) return ok(current_only(cfg, ctx));
    if (updater::urgent_without_newer(VERSION, *manifest)) {
      log_broken_urgent(*manifest);
      return ok(current_only(cfg, ctx));
    }
    Json r = updater::apply_skip(updater::evaluate(VERSION, *manifest), read_skipped());
    auto [inside, reason] = updater::in_quiet_window(now_of(ctx), &cfg);
    r["in_quiet_window"] = inside;
    r["quiet_reason"] = reason;
    return ok(r);
  } catch (const std::exception& e) {
    log.exception("api.checkUpdate", crashlog::format_trace(e));
    return ok(current_only(cfg, ctx));
  }
}

Json startUpdate(const Json&, const UpdateContext& ctx) {
  try {
    {
      std::lock_guard lock(pipeline().mu);
      if (pipeline().running)  // one pipeline at a time: report the running one
        return ok(Json{{"started", true}, {"ver", pipeline().ver}, {"size_mb", pipeline().size_mb}, {"running", true}});
    }
    auto manifest = updater::fetch_manifest(ctx.ports, updater::PROBE_TIMEOUT);
    if (!manifest) return err("查不到更新源");
    Json ev = updater::evaluate(VERSION, *manifest);
    std::string state = ev["state"].get<std::string>();
    if (updater::urgent_without_newer(VERSION, *manifest)) log_broken_urgent(*manifest);
    if (state == "current" || state == "skipped") return err("已是最新版本,无需更新");
    if (!ctx.updater.update_key()) return err(MSG_NO_UPDATE_KEY, "no_update_key");
    std::string ver = ev["latest"].get<std::string>();
    long long size_mb = ev["size_mb"].get<long long>();
    {
      std::lock_guard lock(pipeline().mu);
      if (pipeline().running)
        return ok(Json{{"started", true}, {"ver", pipeline().ver}, {"size_mb", pipeline().size_mb}, {"running", true}});
      pipeline().running = true;
      pipeline().ver = ver;
      pipeline().size_mb = size_mb;
    }
    auto body = [m = *manifest, ver, ctx] {
      struct Done {
        ~Done() {
          std::lock_guard lock(pipeline().mu);
          pipeline().running = false;
        }
      } done;
      _update_pipeline(m, ver, ctx);
    };
    if (ctx.pipeline_inline) {
      body();
    } else {
      try {
        crashlog::spawn("ronavi-update", [body] {
          platform::set_thread_name("ronavi-update");
          body();
        }).detach();
      } catch (...) {
        std::lock_guard lock(pipeline().mu);
        pipeline().running = false;
        throw;
      }
    }
    return ok(Json{{"started", true}, {"ver", ver}, {"size_mb", size_mb}});
  } catch (const std::exception& e) {
    log.exception("api.startUpdate", crashlog::format_trace(e));
    return err("启动下载失败,再试一次");
  }
}

Json installUpdate(const Json&, const UpdateContext& ctx) {
  try {
    Json cfg = load_config_or_empty();
    auto [inside, reason] = updater::in_quiet_window(now_of(ctx), &cfg);
    if (inside) return err(reason, "in_quiet_window");
    auto bytes = files::read(files::u8path(paths::pending_installer_path()));
    auto ptr = bytes ? json::parse(*bytes) : std::nullopt;
    std::string path = ptr && ptr->is_object() && ptr->contains("path") && (*ptr)["path"].is_string()
                           ? (*ptr)["path"].get<std::string>()
                           : "";
    std::error_code ec;
    // Only a package of ours in the updates folder (no link anywhere on
    // the way), newer than this version, whose digest and signature still
    // hold, is ever started.
    fs::path p = files::u8path(path);
    std::string ver = updater::package_version(files::u8string(p.filename()));
    bool ours = !path.empty() && !ver.empty() && !files::is_link(paths::updates_dir()) && !files::is_link(path) &&
                fs::equivalent(p.parent_path(), files::u8path(paths::updates_dir()), ec);
    if (!ours || !fs::is_regular_file(fs::symlink_status(p, ec)) || updater::compare_versions(VERSION, ver) >= 0)
      return err("还没下载好,先点立即更新", "no_installer");
    auto text = [&](const char* k) {
      return ptr->contains(k) && (*ptr)[k].is_string() ? (*ptr)[k].get<std::string>() : std::string();
    };
    if (updater::verify_package(path, ver, text("sha256"), text("sig"), ctx.updater) != updater::Verdict::ok)
      return err("找不到安装包,重下一次试试", "no_installer");
    auto started = updater::install(path, ctx.updater);
    using S = platform::DetachedStart::Status;
    auto manual = platform::package_manual_install_command(path);
    if (started.status != S::started && manual) {
      // The package is good; only the hand-over to the system failed: say
      // where it is and the one line that installs it.
      if (started.status != S::unavailable) log.warning(fmt::format("api.installUpdate 拉起失败: {}", started.error));
      return err(
          fmt::format("这里没法自动安装。新版本已下载并校验好,在 {} 。在终端运行这一条就能装上:{}", path, *manual),
          "manual_install");
    }
    switch (started.status) {
      case S::started:
        return ok(Json{{"started", true}, {"pid", started.pid}});
      case S::missing:
        return err("找不到安装包,重下一次试试", "no_installer");
      case S::refused:
        log.warning(fmt::format("api.installUpdate 拉起失败: {}", started.error));
        return err("安装器没拉起来,可能被安全软件拦了");
      case S::unavailable:
      case S::failed:
        break;
    }
    log.warning(fmt::format("api.installUpdate 拉起失败: {}", started.error));
    return err("安装器没拉起来,再试一次");
  } catch (const std::exception& e) {
    log.exception("api.installUpdate", crashlog::format_trace(e));
    return err("安装器没拉起来,再试一次");
  }
}

Json skipUpdate(const Json&, const UpdateContext& ctx) {
  try {
    auto manifest = updater::fetch_manifest(ctx.ports, updater::PROBE_TIMEOUT);
    if (!manifest || !(*manifest)["latest"].is_string() || (*manifest)["latest"].get<std::string>().empty())
      return err("跳过失败:查不到更新源");
    std::string latest = (*manifest)["latest"].get<std::string>();
    if (!write_in_place(paths::update_state_path(), Json{{"skipped", latest}}))
      log.warning("api: 写 update_state.json 失败");
    return ok(Json{{"skipped", latest}});
  } catch (const std::exception& e) {
    log.exception("api.skipUpdate", crashlog::format_trace(e));
    return err("跳过没存上,再试一次");
  }
}

std::optional<Json> call_update_feedback(const std::string& method, const Json& payload, const UpdateContext& ctx) {
  using Fn = Json (*)(const Json&, const UpdateContext&);
  static const std::pair<const char*, Fn> table[] = {
      {"checkUpdate", checkUpdate},
      {"startUpdate", startUpdate},
      {"installUpdate", installUpdate},
      {"skipUpdate", skipUpdate},
      {"feedbackSend", feedbackSend},
      {"feedbackDiag", feedbackDiag},
      {"feedbackPendingStatus", feedbackPendingStatus},
  };
  for (const auto& [name, fn] : table)
    if (method == name) return fn(payload.is_object() ? payload : Json::object(), ctx);
  return std::nullopt;
}

}  // namespace ronavi::app
