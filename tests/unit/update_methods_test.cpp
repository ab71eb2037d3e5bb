#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/update_methods.h"
#include "core/config.h"
#include "base/log.h"
#include "core/update_signature.h"
#include "core/paths.h"
#include "base/files.h"
#include "base/timeutil.h"
#include "platform/env.h"
#include "platform/http.h"
#include "platform/package.h"
#include "support/fake_clock.h"
#include "support/fake_ports.h"
#include "support/temp_dir.h"
#include "support/scripted_http.h"
#include "support/test_ports.h"
#include "unit/update_keys.h"
#include "update_sim.h"

using namespace ronavi;
namespace fs = std::filesystem;

namespace {

// The day is fixed, so tests vary only the time of day, which the quiet window depends on.
double local_at(int h, int m) { return test::local_at(2026, 12, 21, h, m); }

struct Window : app::WindowControl {
  bool shown = true;
  void minimize() override {}
  void close() override {}
  void present() override {}
  bool visible() const override { return shown; }
};

// Lookups and connects throw at once, so the diagnosis text is built without waiting on a real
// network.
struct Quiet : test::FakeSystemInfo {
  std::string resolve_first(const std::string&, int) override { throw platform::SysInfoError("not_found"); }
  void tcp_connect(const std::string&, int, double) override { throw platform::SysInfoError("refused"); }
};

struct World {
  test::TempDataDir dir;
  test::TestPorts ports;
  test::FakeClock& clock = ports.clock;
  sim::UpdateSite site;
  sim::UpdateServer server{site};
  Window window;
  bool locked = false;
  Quiet info;
  test::ScriptedHttp probes;
  // The update site and the feedback endpoint are on loopback; the
  // bundle's probes go to the portal and meet the double.
  test::RouteHttp http{"http://127.0.0.1", platform::system_http_client(), probes};
  std::mutex mu;
  std::vector<Json> events;
  std::vector<std::string> launched;
  app::UpdateContext ctx{wired()};
  platform::Ports wired() {
    ports.use(http).use(info);
    return ports;
  }
  World() {
    clock.set(local_at(10, 0));
    EXPECT_TRUE(server.start());
    platform::env_set("RONAVI_SITE_URL", server.base_url());
    platform::env_set("RONAVI_UPDATE_URL", server.base_url() + "/version.json");
    std::string body;
    for (int i = 0; body.size() < 200000; ++i) body += std::to_string(i) + ";";
    site.set_release("2.3.0", body);
    site.set_signer(test::signer());
    ctx.updater = test::trusting_options();
    ctx.emit = [this](const std::string& type, const Json& p) {
      std::lock_guard lk(mu);
      EXPECT_EQ(type, "update_progress");
      events.push_back(p);
    };
    ctx.window = &window;
    ctx.window_present = [this] { return window.shown && !locked; };

    ctx.pipeline_inline = true;
    ctx.updater.installer_ready = [] { return true; };
    ctx.updater.launcher = [this](const std::vector<std::string>& argv) {
      launched.push_back(argv.back());
      platform::DetachedStart s;
      s.status = platform::DetachedStart::Status::started;
      s.pid = 4242;
      return s;
    };
  }
  ~World() {
    platform::env_unset("RONAVI_SITE_URL");
    platform::env_unset("RONAVI_UPDATE_URL");
  }
  Json call(const std::string& m, const Json& p = Json::object()) { return *app::call_update_feedback(m, p, ctx); }
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& e : events)
      out.push_back(e["phase"].get<std::string>() + ":" + std::to_string(e["pct"].get<int>()));
    return out;
  }
};

}  // namespace

TEST(UpdateMethods, CheckOnlyWhileTheWindowIsShownThenSkip) {
  World w;
  w.window.shown = false;
  Json r = w.call("checkUpdate");
  EXPECT_EQ(r["data"]["state"], "current");
  EXPECT_EQ(r["data"]["latest"], "2.2.2");
  EXPECT_TRUE(w.site.requests().empty());  // nobody looks: no request
  w.ctx.window = nullptr;
  EXPECT_EQ(w.call("checkUpdate")["data"]["state"], "current");
  EXPECT_TRUE(w.site.requests().empty());

  w.ctx.window = &w.window;
  w.window.shown = true;
  w.locked = true;  // shown on a locked session: nobody looks either
  EXPECT_EQ(w.call("checkUpdate")["data"]["state"], "current");
  EXPECT_TRUE(w.site.requests().empty());
  w.locked = false;
  r = w.call("checkUpdate");
  EXPECT_EQ(r["data"]["state"], "available");
  EXPECT_EQ(r["data"]["dl_base"], w.server.base_url() + "/primary");
  EXPECT_EQ(r["data"]["in_quiet_window"], false);
  EXPECT_EQ(w.call("skipUpdate")["data"]["skipped"], "2.3.0");
  EXPECT_EQ(*files::read(files::u8path(paths::update_state_path())), R"({"skipped": "2.3.0"})");
  EXPECT_EQ(w.call("checkUpdate")["data"]["state"], "skipped");
  w.site.set_release("2.4.0", "new");
  EXPECT_EQ(w.call("checkUpdate")["data"]["state"], "available");
  w.site.set_release("2.2.2", "same");
  EXPECT_EQ(w.call("startUpdate")["message"], "已是最新版本,无需更新");
  EXPECT_TRUE(w.events.empty());
}

TEST(UpdateMethods, PipelineCutResumedVerifiedThenInstalled) {
  World w;
  sim::UpdateFaults f;
  f.cut_after = 70000;
  w.site.set_faults(f);
  Json r = w.call("startUpdate");
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["data"]["ver"], "2.3.0");
  auto ph = w.phases();
  ASSERT_GE(ph.size(), 3u);
  EXPECT_EQ(ph.front(), "downloading:0");
  EXPECT_EQ(ph[ph.size() - 3], "downloading:100");
  // Shares of the whole while it downloads, never going back.
  int last = 0, between = 0;
  for (size_t i = 0; i + 2 < ph.size(); ++i) {
    int pct = std::stoi(ph[i].substr(ph[i].find(':') + 1));
    EXPECT_GE(pct, last) << ph[i];
    last = pct;
    between += pct > 0 && pct < 100;
  }
  EXPECT_GT(between, 0);
  EXPECT_EQ(ph[ph.size() - 2], "verifying:100");
  EXPECT_EQ(ph.back(), "ready:100");
  EXPECT_EQ(std::count(ph.begin(), ph.end(), "downloading:100"), 1);
  EXPECT_EQ(std::count(ph.begin(), ph.end(), "downloading:-1"), 0);
  Json ptr = *json::parse(*files::read(files::u8path(paths::pending_installer_path())));
  EXPECT_TRUE(fs::exists(files::u8path(ptr["path"].get<std::string>())));
  EXPECT_EQ(ptr["sha256"].get<std::string>().size(), 64u);

  w.clock.set(local_at(6, 55));
  r = w.call("installUpdate");
  EXPECT_EQ(r["reason"], "in_quiet_window");
  EXPECT_EQ(r["message"], "靠近每日自动登录时刻(07:00),暂缓更新避免撞登录");
  w.clock.set(local_at(8, 5));
  r = w.call("installUpdate");
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["data"]["pid"], 4242);
  ASSERT_EQ(w.launched.size(), 1u);
  EXPECT_EQ(w.launched[0], ptr["path"]);

  // 「立即更新」 again (after a restart, a refused install): ready at once,
  // the pointer rewritten, nothing fetched.
  w.events.clear();
  size_t before = w.site.requests().size();
  ASSERT_EQ(w.call("startUpdate")["ok"], true);
  EXPECT_EQ(w.phases(), (std::vector<std::string>{"downloading:0", "verifying:100", "ready:100"}));
  EXPECT_EQ(w.site.requests().size(), before + 1);  // the manifest only
  Json again = *json::parse(*files::read(files::u8path(paths::pending_installer_path())));
  EXPECT_EQ(again["path"], ptr["path"]);
  EXPECT_EQ(again["sha256"], ptr["sha256"]);
  ASSERT_EQ(w.call("installUpdate")["ok"], true);
  EXPECT_EQ(w.launched.size(), 2u);

  // A package changed after its check is never started.
  std::ofstream(files::u8path(ptr["path"].get<std::string>()), std::ios::app) << "tampered";
  EXPECT_EQ(w.call("installUpdate")["reason"], "no_installer");
  EXPECT_EQ(w.launched.size(), 2u);
}

TEST(UpdateMethods, WrongDigestDeletesTheFileAndWritesNoPointer) {
  World w;
  sim::UpdateFaults f;
  f.wrong_digest = true;
  w.site.set_faults(f);
  ASSERT_EQ(w.call("startUpdate")["ok"], true);
  EXPECT_EQ(w.events.back(),
            (Json{{"ver", "2.3.0"}, {"pct", 100}, {"phase", "failed"}, {"reason", "sha256_mismatch"}}));
  EXPECT_FALSE(fs::exists(files::u8path(paths::updates_dir()) / updater::package_name("2.3.0")));
  EXPECT_FALSE(fs::exists(files::u8path(paths::pending_installer_path())));
  Json r = w.call("installUpdate");
  EXPECT_EQ(r["message"], "还没下载好,先点立即更新");
  EXPECT_EQ(r["reason"], "no_installer");
  EXPECT_TRUE(w.launched.empty());
}

TEST(UpdateMethods, ManifestWithAPathAsLatestDownloadsNothing) {
  World w;
  w.site.set_raw_manifest(R"({"latest": "../x", "sha256": "00", "size_mb": 1})");
  // "../x" reads as version 0.0.0: current, nothing to start.
  EXPECT_EQ(w.call("startUpdate")["message"], "已是最新版本,无需更新");
  // This text reads as a version above 2.2.2, so the pipeline does start. The download then
  // refuses it as a file name part, and the site sees manifest requests only.
  w.site.set_raw_manifest(R"({"latest": "9.0.0/../../../evil", "sha256": "00", "size_mb": 1})");
  ASSERT_EQ(w.call("startUpdate")["ok"], true);
  EXPECT_EQ(w.events.back()["reason"], "download_failed");
  for (const auto& r : w.site.requests()) EXPECT_EQ(r.path, "/version.json");
}

TEST(UpdateMethods, ASecondStartWhileOneRunsStartsNothing) {
  World w;
  sim::UpdateFaults f;
  f.slow_ms = 300;
  w.site.set_faults(f);
  w.ctx.pipeline_inline = false;
  Json a = w.call("startUpdate");
  ASSERT_EQ(a["ok"], true);
  Json b = w.call("startUpdate");
  EXPECT_EQ(b["data"]["running"], true);
  EXPECT_EQ(b["data"]["ver"], "2.3.0");
  size_t manifests = 0;
  for (const auto& r : w.site.requests()) manifests += r.path == "/version.json";
  EXPECT_EQ(manifests, 1u);
  for (int i = 0; i < 300 && app::update_pipeline_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(app::update_pipeline_running());
}

TEST(UpdateMethods, FeedbackMethods) {
  World w;
  // Two blanks count as no text. The refusal comes before the queue folder is created.
  Json r = w.call("feedbackSend", Json{{"kind", Json::array({"problem"})}, {"what", "  "}});
  EXPECT_EQ(r, (Json{{"ok", false}, {"code", "FB_VALIDATION"}, {"message", "说说具体情况(必填)"}}));
  EXPECT_FALSE(fs::exists(w.dir / "feedback_queue"));

  config::save(Json{{"uid", "202312345678"}});
  r = w.call("feedbackDiag", Json{{"kind", "problem"}});
  ASSERT_EQ(r["ok"], true) << r;
  // Of the twelve digits only the first four and the last four are shown.
  EXPECT_EQ(r["data"]["uid_masked"], "2023…5678");
  EXPECT_NE(r["data"]["text"].get<std::string>().find("── 网络(实时)──"), std::string::npos);
  // kind may be a plain string, as above, or an array. A suggestion leaves the network section
  // out.
  r = w.call("feedbackDiag", Json{{"kind", Json::array({"suggestion"})}});
  EXPECT_EQ(r["data"]["text"].get<std::string>().find("── 网络"), std::string::npos);

  w.ctx.feedback.url = "http://127.0.0.1:1/fb";  // nothing listens there
  // A failed delivery is not an error for the caller: the entry is queued and then counted as
  // pending.
  r = w.call("feedbackSend", Json{{"kind", Json::array({"suggestion"})}, {"what", "好用"}});
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["data"]["result"], "queued");
  EXPECT_EQ(r["data"]["next_attempt_at"].get<std::string>().size(), 5u);
  r = w.call("feedbackPendingStatus");
  EXPECT_EQ(r["data"]["pending"], 1);
  EXPECT_FALSE(app::call_update_feedback("getConfig", Json::object(), w.ctx));
}

TEST(UpdateMethods, NothingIsKeptOrStartedWithoutTheRightSignature) {
  struct Case {
    const char* what;
    std::function<void(World&)> arrange;
    const char* reason;
  } cases[] = {
      {"signed by another key", [](World& w) { w.site.set_signer(test::signer("other")); }, "signature_invalid"},
      {"no signature",
       [](World& w) {
         Json m = *json::parse(w.site.manifest_text());
         m.erase("sig");
         m.erase("deb_sig");
         w.site.set_raw_manifest(json::dump_compact(m));
       },
       "signature_invalid"},
      {"digest changed after signing",
       [](World& w) {
         Json m = *json::parse(w.site.manifest_text());
         m["sha256"] = m["deb_sha256"] = sim::UpdateSite::sha256_hex("other bytes");
         w.site.set_raw_manifest(json::dump_compact(m));
         w.site.set_release("2.3.0", "other bytes");
       },
       "signature_invalid"},
      {"file not the signed one",
       [](World& w) {
         sim::UpdateFaults f;
         f.wrong_digest = true;  // signs a digest the file does not have
         w.site.set_faults(f);
       },
       "sha256_mismatch"},
  };
  for (const auto& c : cases) {
    World w;
    c.arrange(w);
    ASSERT_EQ(w.call("startUpdate")["ok"], true) << c.what;
    EXPECT_EQ(w.events.back(), (Json{{"ver", "2.3.0"}, {"pct", 100}, {"phase", "failed"}, {"reason", c.reason}}))
        << c.what;
    EXPECT_FALSE(fs::exists(files::u8path(paths::updates_dir()) / updater::package_name("2.3.0"))) << c.what;
    EXPECT_FALSE(fs::exists(files::u8path(paths::pending_installer_path()))) << c.what;
    EXPECT_EQ(w.call("installUpdate")["reason"], "no_installer") << c.what;
    EXPECT_TRUE(w.launched.empty()) << c.what;
  }
}

TEST(UpdateMethods, InstallChecksDigestAndSignatureAgain) {
  World w;
  ASSERT_EQ(w.call("startUpdate")["ok"], true);
  ASSERT_EQ(w.events.back()["phase"], "ready");
  Json ptr = *json::parse(*files::read(files::u8path(paths::pending_installer_path())));
  // A pointer edited to another key's signature (and its digest kept): refused.
  Json forged = ptr;
  forged["sig"] = test::signer("other").sign(
      update_signature::signed_text("2.3.0", updater::package_name("2.3.0"), ptr["sha256"].get<std::string>()));
  std::ofstream(files::u8path(paths::pending_installer_path()), std::ios::trunc) << json::dump_compact(forged);
  EXPECT_EQ(w.call("installUpdate")["reason"], "no_installer");
  std::ofstream(files::u8path(paths::pending_installer_path()), std::ios::trunc) << json::dump_compact(ptr);
  EXPECT_EQ(w.call("installUpdate")["ok"], true);
  EXPECT_EQ(w.launched.size(), 1u);
}

TEST(UpdateMethods, ADowngradeIsNeverOfferedAndAnUrgentOneIsABrokenManifest) {
  World w;
  std::vector<std::string> lines;
  int sink = logging::add_sink([&](logging::Level, const std::string&, const std::string& m) { lines.push_back(m); });
  w.site.set_release("2.2.1", "older", "99.0.0");
  Json r = w.call("checkUpdate");
  EXPECT_EQ(r["data"]["state"], "current");
  EXPECT_EQ(r["data"]["latest"], "2.2.2");  // nothing of the manifest shown
  EXPECT_EQ(w.call("startUpdate")["message"], "已是最新版本,无需更新");
  EXPECT_TRUE(w.events.empty());
  logging::remove_sink(sink);
  EXPECT_TRUE(
      std::any_of(lines.begin(), lines.end(), [](const std::string& m) { return m.find("清单有误") != m.npos; }));
  for (const auto& q : w.site.requests()) EXPECT_EQ(q.path, "/version.json");
}

TEST(UpdateMethods, ABuildWithoutTheKeyTellsOfTheVersionAndDownloadsNothing) {
  World w;
  w.ctx.updater.key = [] { return std::optional<platform::P256Point>(); };
  EXPECT_EQ(w.call("checkUpdate")["data"]["state"], "available");
  Json r = w.call("startUpdate");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["reason"], "no_update_key");
  EXPECT_EQ(r["message"], "这个版本没带更新公钥,没法安全地自动更新,请到官网下载新版本");
  EXPECT_TRUE(w.events.empty());
  for (const auto& q : w.site.requests()) EXPECT_EQ(q.path, "/version.json");
}

#ifndef _WIN32
TEST(UpdateMethods, OnLinuxTheDebGoesToThePackageInstallerOrTheCommandIsShown) {
  World w;
  std::vector<std::string> argv;
  w.ctx.updater.launcher = [&](const std::vector<std::string>& a) {
    argv = a;
    platform::DetachedStart s;
    s.status = platform::DetachedStart::Status::started;
    s.pid = 7;
    return s;
  };
  ASSERT_EQ(w.call("startUpdate")["ok"], true);
  for (const auto& q : w.site.requests()) EXPECT_EQ(q.path.find(".exe"), std::string::npos) << q.path;
  Json ptr = *json::parse(*files::read(files::u8path(paths::pending_installer_path())));
  std::string deb = ptr["path"];
  EXPECT_TRUE(deb.ends_with("/ronavi_2.3.0_amd64.deb")) << deb;
  ASSERT_EQ(w.call("installUpdate")["ok"], true);
  EXPECT_EQ(argv, (std::vector<std::string>{"pkexec", "apt-get", "install", "-y", "--no-remove", deb}));

  w.ctx.updater.installer_ready = [] { return false; };
  argv.clear();
  Json r = w.call("installUpdate");
  EXPECT_EQ(r["reason"], "manual_install");
  EXPECT_NE(r["message"].get<std::string>().find("sudo apt install '" + deb + "'"), std::string::npos) << r;
  EXPECT_TRUE(argv.empty());
  EXPECT_EQ(platform::package_manual_install_command("/a b/it's.deb"), R"(sudo apt install '/a b/it'\''s.deb')");
}
#endif
