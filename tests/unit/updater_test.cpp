#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/paths.h"
#include "core/updater.h"
#include "base/files.h"
#include "base/timeutil.h"
#include "platform/env.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "unit/scripted_http.h"
#include "update_sim.h"

using namespace ronavi;
namespace fs = std::filesystem;

namespace {

double local_at(int h, int m, int s, int day = 21) { return test::local_at(2026, 12, day, h, m, s); }

// RONAVI_SITE_URL for one test.
struct SiteEnv {
  explicit SiteEnv(const std::string& url) { platform::env_set("RONAVI_SITE_URL", url); }
  ~SiteEnv() { platform::env_unset("RONAVI_SITE_URL"); }
};

std::string filler(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += std::to_string(i) + ",";
  s.resize(n);
  return s;
}

}  // namespace

TEST(Updater, EvaluateAndSkipTable) {
  struct Case {
    std::string latest, min_version, skipped, state, after_skip;
  } cases[] = {
      {"2.2.2", "", "", "current", "current"},
      {"2.2.10", "", "", "available", "available"},
      {"2.4.0", "2.3.0", "2.4.0", "urgent", "urgent"},
      {"2.3.0", "", "2.3.0", "available", "skipped"},
      {"2.3.0", "", "2.2.9", "available", "available"},
      {"2.3.0", "", "2.2.2", "available", "available"},
      {"2.3.0", "", "2.4.0", "available", "skipped"},
      {"", "", "2.4.0", "available", "available"},
      {"v2.2.2", "", "", "current", "current"},
      {"2.3.0-beta", "", "2.3.0", "available", "skipped"},
  };
  for (const auto& c : cases) {
    Json m{{"latest", c.latest}, {"size_mb", 38.7}, {"sha256", "AB"}};
    if (!c.min_version.empty()) m["min_version"] = c.min_version;
    Json ev = updater::evaluate("2.2.2", m);
    EXPECT_EQ(ev["state"], c.state) << c.latest;
    EXPECT_EQ(ev["size_mb"], 38);
    std::optional<std::string> sk;
    if (!c.skipped.empty()) sk = c.skipped;
    EXPECT_EQ(updater::apply_skip(ev, sk)["state"], c.after_skip) << c.latest << " skip " << c.skipped;
  }
  Json ev = updater::evaluate("2.2.2", Json{{"latest", "2.3.0"}, {"size_mb", "12"}});
  EXPECT_EQ(json::dump_compact(ev),
            R"({"state": "available", "latest": "2.3.0", "size_mb": 12, "notes": "", "min_version": null, "sha256": "", "dl_base": ")" +
                updater::FALLBACK_URL() + "\"}");
  EXPECT_THROW(updater::evaluate("2.2.2", Json{{"latest", "2.3.0"}, {"size_mb", "big"}}), std::invalid_argument);
  EXPECT_EQ(updater::compare_versions("1.2", "1.2.0"), 0);
  EXPECT_EQ(updater::compare_versions("2.2.10", "2.2.9"), 1);
}

TEST(Updater, QuietWindowTable) {
  Json cfg{{"trigger_time", "07:00"}};
  struct Case {
    double at;
    const Json* cfg;
    bool inside;
  } cases[] = {
      {local_at(6, 49, 59), &cfg, false}, {local_at(6, 50, 0), &cfg, true}, {local_at(7, 59, 59), &cfg, true},
      {local_at(8, 0, 0), &cfg, false},   {local_at(6, 55, 0), nullptr, true},
  };
  for (const auto& c : cases) EXPECT_EQ(updater::in_quiet_window(c.at, c.cfg).first, c.inside) << timeutil::time_str(c.at);
  EXPECT_EQ(updater::in_quiet_window(local_at(6, 55, 0), &cfg).second, "靠近每日自动登录时刻(07:00),暂缓更新避免撞登录");
  Json late{{"trigger_time", "23:30"}};
  EXPECT_FALSE(updater::in_quiet_window(local_at(0, 10, 0, 22), &late).first);  // no wrap past midnight
  Json bad{{"trigger_time", "7:5"}};
  auto r = updater::in_quiet_window(local_at(7, 10, 0), &bad);
  EXPECT_TRUE(r.first);
  EXPECT_NE(r.second.find("(07:00)"), std::string::npos);
  Json h{{"trigger_time", "9:30"}};
  EXPECT_NE(updater::in_quiet_window(local_at(9, 25, 0), &h).second.find("(9:30)"), std::string::npos);
}

TEST(Updater, FetchCountsAndRefusesNonStringLatest) {
  updater::_reset_check_stats();
  test::ScriptedHttp http;
  http.script = {test::answer(R"({"latest": 230})"), test::answer(R"({"latest": "2.3.0"})"), test::answer("<html>")};
  updater::Ports ports;
  ports.http = &http;
  EXPECT_FALSE(updater::fetch_manifest(5, "http://site/version.json", ports));
  EXPECT_TRUE(updater::fetch_manifest(5, "http://site/version.json", ports));
  EXPECT_FALSE(updater::fetch_manifest(5, "http://site/version.json", ports));
  Json st = updater::check_stats_snapshot();
  EXPECT_EQ(st["count"], 1);
  EXPECT_EQ(st["fail"], 2);
  EXPECT_EQ(st["latest"], "2.3.0");
  EXPECT_TRUE(st["last_at"].is_string());
  EXPECT_EQ(http.header(0, "User-Agent"), "Ronavi-Desktop/2.2.2");
  EXPECT_TRUE(http.requests[0].use_system_proxy);
}

TEST(Updater, LatestThatIsNotAVersionTokenDownloadsNothing) {
  test::TempDataDir dir;
  test::ScriptedHttp http;
  fs::create_directories(dir / "updates");
  std::ofstream(dir / "updates" / "keep.txt") << "x";
  for (const char* latest : {"../x", "..\\x", "2.3.0/../../evil", "a b", ""}) {
    updater::Ports ports;
    ports.http = &http;
    auto p = updater::download((dir / "updates").string(), Json{{"latest", latest}}, {}, 30, ports);
    EXPECT_FALSE(p) << latest;
  }
  EXPECT_TRUE(http.requests.empty());
  EXPECT_TRUE(fs::exists(dir / "updates" / "keep.txt"));  // nothing cleared either
  EXPECT_TRUE(updater::is_version_token("2.3.0-rc.1+build5"));
}

class UpdaterDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    env = std::make_unique<SiteEnv>(server.base_url());
    body = filler(300000);
    site.set_release("2.3.0", body);
    dest_dir = (dir / "updates").string();
  }
  Json manifest() { return *json::parse(site.manifest_text()); }
  test::TempDataDir dir;
  sim::UpdateSite site;
  sim::UpdateServer server{site};
  std::unique_ptr<SiteEnv> env;
  std::string body, dest_dir;
};

TEST_F(UpdaterDownload, CutMidwayThenResumedFromTheSecondSourceAndVerified) {
  sim::UpdateFaults f;
  f.cut_after = 100000;
  site.set_faults(f);
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  auto p = updater::download(dest_dir, manifest(), [&](std::int64_t r, std::int64_t t) { calls.emplace_back(r, t); });
  ASSERT_TRUE(p);
  EXPECT_EQ(files::read(files::u8path(*p)), body);
  EXPECT_TRUE(updater::verify_sha256(*p, manifest()["sha256"]));
  auto reqs = site.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/primary/ronavi-setup-2.3.0.exe");
  EXPECT_FALSE(reqs[0].range);
  EXPECT_EQ(reqs[1].path, "/ronavi-setup-2.3.0.exe");
  ASSERT_TRUE(reqs[1].range);
  EXPECT_EQ(*reqs[1].range, "bytes=100000-");
  EXPECT_EQ(reqs[1].status, 206);
  // The size is known from each answer's head, so every block shows a share
  // of the whole, counted on from the resumed part.
  ASSERT_GT(calls.size(), 2u);
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].second, 300000) << i;
    if (i) {
      EXPECT_GE(calls[i].first, calls[i - 1].first) << i;
    }
  }
  EXPECT_EQ(calls.back().first, 300000);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), std::make_pair<std::int64_t, std::int64_t>(300000, 300000)), 1);
}

TEST_F(UpdaterDownload, PartialFileResumesWithRangeOrRestartsWhenRangeIgnored) {
  fs::create_directories(dest_dir);
  const std::string dest = dest_dir + "/ronavi-setup-2.3.0.exe";
  std::ofstream(dest, std::ios::binary) << body.substr(0, 1000);
  std::ofstream(dest_dir + "/ronavi-setup-2.2.9.exe") << "old";
  std::ofstream(dest_dir + "/pending_installer.json") << "{}";
  std::vector<std::int64_t> received;
  auto p = updater::download(dest_dir, manifest(), [&](std::int64_t r, std::int64_t) { received.push_back(r); });
  ASSERT_TRUE(p);
  EXPECT_EQ(*site.requests()[0].range, "bytes=1000-");
  EXPECT_GT(received.front(), 1000);
  EXPECT_EQ(files::read(files::u8path(dest)), body);
  EXPECT_FALSE(fs::exists(dest_dir + "/ronavi-setup-2.2.9.exe"));
  EXPECT_FALSE(fs::exists(dest_dir + "/pending_installer.json"));

  std::ofstream(dest, std::ios::binary | std::ios::trunc) << body.substr(0, 5000);
  sim::UpdateFaults f;
  f.no_range = true;
  site.set_faults(f);
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  ASSERT_TRUE(updater::download(dest_dir, manifest(), [&](std::int64_t r, std::int64_t t) { calls.emplace_back(r, t); }));
  EXPECT_EQ(files::read(files::u8path(dest)), body);
  // The whole body came again: shown from nothing, never past the whole.
  ASSERT_FALSE(calls.empty());
  EXPECT_LT(calls.front().first, 5000 + 65536);
  for (const auto& [r, t] : calls) {
    EXPECT_EQ(t, 300000);
    EXPECT_LE(r, 300000);
  }
}

TEST_F(UpdaterDownload, PrimaryNotFoundFallsBackAndErrorAnswersLeaveTheFileAlone) {
  sim::UpdateFaults f;
  f.primary_404 = true;
  site.set_faults(f);
  Json m = manifest();
  m["dl_base"] = server.base_url() + "/primary/";  // a trailing slash gives one slash
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  ASSERT_TRUE(updater::download(dest_dir, m, [&](std::int64_t r, std::int64_t t) { calls.emplace_back(r, t); }));
  EXPECT_EQ(site.requests()[0].path, "/primary/ronavi-setup-2.3.0.exe");
  EXPECT_EQ(site.requests()[0].status, 404);
  // The 404's body is no part of the download.
  ASSERT_FALSE(calls.empty());
  for (const auto& [r, t] : calls) EXPECT_EQ(t, 300000) << r;

  // Both sources refuse: a partial file stays as it was.
  const std::string dest = dest_dir + "/ronavi-setup-2.3.0.exe";
  std::ofstream(dest, std::ios::binary | std::ios::trunc) << body.substr(0, 700);
  Json gone = m;
  gone["latest"] = "2.3.0";
  site.set_release("9.9.9", body);  // the 2.3.0 files are gone from the site
  EXPECT_FALSE(updater::download(dest_dir, gone));
  EXPECT_EQ(fs::file_size(dest), 700u);
}

TEST_F(UpdaterDownload, BodyBeyondTheManifestSizeIsRefused) {
  Json m = manifest();
  site.set_release("2.3.0", filler(3 << 20));
  m["size_mb"] = 0.5;  // announces far less than is served
  EXPECT_FALSE(updater::download(dest_dir, m));
  EXPECT_FALSE(fs::exists(dest_dir + "/ronavi-setup-2.3.0.exe"));
}

TEST(Updater, VerifyAcceptsUpperCaseAndSpacesRefusesEmpty) {
  test::TempDataDir dir;
  auto p = (dir / "f.bin").string();
  std::ofstream(p, std::ios::binary) << "abc";
  const std::string sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = sha;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(updater::verify_sha256(p, "  " + upper + " \n"));
  EXPECT_FALSE(updater::verify_sha256(p, ""));
  EXPECT_FALSE(updater::verify_sha256(p, std::string(64, '0')));
  EXPECT_FALSE(updater::verify_sha256((dir / "missing").string(), sha));
}

TEST(Updater, InstallStartsTheProgramDetachedWithNoArguments) {
  test::TempDataDir dir;
  fs::path exe = fs::path(platform::executable_path()).parent_path() /
#ifdef _WIN32
                 "ronavi_fake_installer.exe";
#else
                 "ronavi_fake_installer";
#endif
  fs::path copy = dir / "with space" / ("ronavi-setup-2.3.0" + exe.extension().string());
  fs::create_directories(copy.parent_path());
  fs::copy_file(exe, copy);
  std::string log = (dir / "installer.log").string();
  platform::env_set("RONAVI_FAKE_INSTALLER_LOG", log);
  auto r = updater::install(copy.string());
  platform::env_unset("RONAVI_FAKE_INSTALLER_LOG");
  ASSERT_EQ(r.status, platform::DetachedStart::Status::started) << r.error;
  EXPECT_GT(r.pid, 0);
  std::optional<std::string> text;
  // The stand-in creates its log before it writes the line: wait for the line.
  for (int i = 0; i < 200; ++i) {
    text = files::read(log);
    if (text && !text->empty() && text->back() == '\n') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find('\t'), std::string::npos);  // no arguments
  EXPECT_NE(text->find("ronavi-setup-2.3.0"), std::string::npos);
  EXPECT_EQ(updater::install((dir / "nothing.exe").string()).status, platform::DetachedStart::Status::missing);
}

TEST_F(UpdaterDownload, ACompletePackageIsReadyWithoutARequest) {
  ASSERT_TRUE(updater::download(dest_dir, manifest()));
  size_t before = site.requests().size();
  auto again = updater::download(dest_dir, manifest());
  ASSERT_TRUE(again);
  EXPECT_EQ(site.requests().size(), before);
  EXPECT_EQ(files::read(files::u8path(*again)), body);
}

TEST_F(UpdaterDownload, RangeAtTheEndIsCompleteAndABadWholeFileIsFetchedAgain) {
  fs::create_directories(dest_dir);
  const std::string dest = dest_dir + "/ronavi-setup-2.3.0.exe";
  std::ofstream(dest, std::ios::binary) << body;
  EXPECT_EQ(updater::_download_one(server.base_url() + "/ronavi-setup-2.3.0.exe", dest, {}, 30, 1 << 20),
            updater::Fetch::at_end);
  EXPECT_EQ(files::read(files::u8path(dest)), body);

  // Same size, other bytes: the 416 shows nothing more is there; the
  // second source then sends it whole.
  std::string bad = body;
  bad[10] = '#';
  std::ofstream(dest, std::ios::binary | std::ios::trunc) << bad;
  auto p = updater::download(dest_dir, manifest());
  ASSERT_TRUE(p);
  EXPECT_EQ(files::read(files::u8path(*p)), body);
  auto reqs = site.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].status, 416);
  EXPECT_FALSE(reqs[2].range);
}

namespace {
// A client that answers a Range with 200 and the whole file cut after `cut`
// bytes (first source), or honours it (second source).
struct RangeIgnoredThenCut : platform::HttpClient {
  std::string file;
  size_t cut = 0;
  std::vector<std::string> ranges;
  platform::HttpResponse send(const platform::HttpRequest&) override { return test::failure(platform::HttpError::other); }
  platform::HttpResponse stream(const platform::HttpRequest& req, const std::function<bool(std::string_view)>& on_block,
                                const platform::HttpHeadCallback& on_head) override {
    auto range = platform::find_header(req.headers, "Range");
    ranges.push_back(range.value_or("-"));
    platform::HttpResponse r = test::answer("");
    size_t first = 0, end = file.size();
    if (ranges.size() == 1) {
      r.status = 200;
      r.headers = {{"Content-Length", std::to_string(file.size())}};
      end = cut;
    } else {
      first = std::stoull(range->substr(6));
      r.status = 206;
      r.headers = {{"Content-Length", std::to_string(file.size() - first)},
                   {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(file.size() - 1) + "/" +
                                         std::to_string(file.size())}};
    }
    on_head(r.status, r.headers);
    for (size_t i = first; i < end; i += 65536)
      if (!on_block(std::string_view(file).substr(i, std::min<size_t>(65536, end - i)))) break;
    if (end < file.size()) return test::failure(platform::HttpError::read_timeout);
    return r;
  }
};
}  // namespace

TEST(Updater, TwoHundredToARangeStartsAgainFromZeroAndTheNextSourceResumesThere) {
  test::TempDataDir dir;
  SiteEnv env("http://127.0.0.1:9");
  RangeIgnoredThenCut http;
  http.file = filler(300000);
  http.cut = 100000;
  std::string dest_dir = (dir / "updates").string();
  fs::create_directories(dest_dir);
  std::ofstream(dest_dir + "/ronavi-setup-2.3.0.exe", std::ios::binary) << std::string(5000, 'o');
  updater::Ports ports;
  ports.http = &http;
  Json m{{"latest", "2.3.0"}, {"sha256", sim::UpdateSite::sha256_hex(http.file)}};
  auto p = updater::download(dest_dir, m, {}, 30, ports);
  ASSERT_TRUE(p);
  EXPECT_EQ(http.ranges, (std::vector<std::string>{"bytes=5000-", "bytes=100000-"}));
  EXPECT_TRUE(updater::verify_sha256(*p, m["sha256"]));
}
