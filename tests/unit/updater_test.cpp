#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/paths.h"
#include "core/update_address.h"
#include "core/update_signature.h"
#include "core/updater.h"
#include "base/files.h"
#include "base/timeutil.h"
#include "platform/env.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/scripted_http.h"
#include "support/test_ports.h"
#include "unit/update_keys.h"
#include "update_sim.h"

using namespace ronavi;
namespace fs = std::filesystem;

namespace {

// What an update call runs over here: the real HTTP client (towards the
// update server on loopback) unless another is given, doubles for the
// other ports, and the options (`o`).
struct Seams {
  explicit Seams(platform::HttpClient* http = nullptr, updater::Options options = {}) : o(std::move(options)) {
    if (http)
      t.use(*http);
    else
      t.use(platform::system_http_client());
  }
  test::TestPorts t;
  updater::Options o;
};

// Seconds are needed to hit the exact edges of the quiet window, and day moves a time past
// midnight.
double local_at(int h, int m, int s, int day = 21) { return test::local_at(2026, 12, day, h, m, s); }

// RONAVI_SITE_URL for one test.
struct SiteEnv {
  explicit SiteEnv(const std::string& url) { platform::env_set("RONAVI_SITE_URL", url); }
  // Runs also when a failed ASSERT leaves the test early, so the address does not reach the next
  // test.
  ~SiteEnv() { platform::env_unset("RONAVI_SITE_URL"); }
};

// Builds "0,1,2,..." and trims it to exactly n bytes, since the last number can overshoot. The
// text changes from place to place, so bytes put at a wrong offset show up in a comparison.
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
      {"2.2.2", "", "", "current", "current"},          {"2.2.10", "", "", "available", "available"},
      {"2.4.0", "2.3.0", "2.4.0", "urgent", "urgent"},  {"2.3.0", "", "2.3.0", "available", "skipped"},
      {"2.3.0", "", "2.2.9", "available", "available"}, {"2.3.0", "", "2.2.2", "available", "available"},
      {"2.3.0", "", "2.4.0", "available", "skipped"},   {"", "", "2.4.0", "available", "available"},
      {"v2.2.2", "", "", "current", "current"},         {"2.3.0-beta", "", "2.3.0", "available", "skipped"},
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
  EXPECT_EQ(
      json::dump_compact(ev),
      R"({"state": "available", "latest": "2.3.0", "size_mb": 12, "notes": "", "min_version": null, "sha256": "", "dl_base": ")" +
          updater::FALLBACK_URL() + "\"}");
  EXPECT_THROW(updater::evaluate("2.2.2", Json{{"latest", "2.3.0"}, {"size_mb", "big"}}), std::invalid_argument);
  // The size shown is that of the package this platform downloads.
  Json both{{"latest", "2.3.0"}, {"size_mb", 40}, {"deb_size_mb", 9}};
#ifdef _WIN32
  EXPECT_EQ(updater::evaluate("2.2.2", both)["size_mb"], 40);
#else
  EXPECT_EQ(updater::evaluate("2.2.2", both)["size_mb"], 9);
#endif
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
      {local_at(6, 49, 59), &cfg, false}, {local_at(6, 50, 0), &cfg, true},    {local_at(7, 59, 59), &cfg, true},
      {local_at(8, 0, 0), &cfg, false},   {local_at(6, 55, 0), nullptr, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(updater::in_quiet_window(c.at, c.cfg).first, c.inside) << timeutil::time_str(c.at);
  EXPECT_EQ(updater::in_quiet_window(local_at(6, 55, 0), &cfg).second,
            "靠近每日自动登录时刻(07:00),暂缓更新避免撞登录");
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
  Seams ports(&http);
  EXPECT_FALSE(updater::fetch_manifest(ports.t, 5, "https://site/version.json"));
  EXPECT_TRUE(updater::fetch_manifest(ports.t, 5, "https://site/version.json"));
  EXPECT_FALSE(updater::fetch_manifest(ports.t, 5, "https://site/version.json"));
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
    Seams ports(&http);
    auto p = updater::download(ports.t, (dir / "updates").string(), Json{{"latest", latest}}, {}, 30, ports.o);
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
    site.set_signer(test::signer());
    dest_dir = (dir / "updates").string();
  }
  Json manifest() { return *json::parse(site.manifest_text()); }
  std::optional<std::string> dl(const Json& m, const updater::ProgressCb& cb = {}) {
    return updater::download(ports.t, dest_dir, m, cb, 30, ports.o);
  }
  Seams ports{nullptr, test::trusting_options()};
  const std::string pkg = updater::package_name("2.3.0");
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
  auto p = dl(manifest(), [&](std::int64_t r, std::int64_t t) { calls.emplace_back(r, t); });
  ASSERT_TRUE(p);
  EXPECT_EQ(files::read(files::u8path(*p)), body);
  EXPECT_EQ(updater::verify_package(*p, "2.3.0", updater::package_of(manifest()).sha256,
                                    updater::package_of(manifest()).sig, ports.o),
            updater::Verdict::ok);
  auto reqs = site.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/primary/" + pkg);
  EXPECT_FALSE(reqs[0].range);
  EXPECT_EQ(reqs[1].path, "/" + pkg);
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
  const std::string dest = dest_dir + "/" + pkg;
  std::ofstream(dest, std::ios::binary) << body.substr(0, 1000);
  std::ofstream(dest_dir + "/" + updater::package_name("2.2.9")) << "old";
  std::ofstream(dest_dir + "/pending_installer.json") << "{}";
  std::vector<std::int64_t> received;
  auto p = dl(manifest(), [&](std::int64_t r, std::int64_t) { received.push_back(r); });
  ASSERT_TRUE(p);
  EXPECT_EQ(*site.requests()[0].range, "bytes=1000-");
  EXPECT_GT(received.front(), 1000);
  EXPECT_EQ(files::read(files::u8path(dest)), body);
  EXPECT_FALSE(fs::exists(dest_dir + "/" + updater::package_name("2.2.9")));
  EXPECT_FALSE(fs::exists(dest_dir + "/pending_installer.json"));

  std::ofstream(dest, std::ios::binary | std::ios::trunc) << body.substr(0, 5000);
  sim::UpdateFaults f;
  f.no_range = true;
  site.set_faults(f);
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  ASSERT_TRUE(dl(manifest(), [&](std::int64_t r, std::int64_t t) { calls.emplace_back(r, t); }));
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
  ASSERT_TRUE(dl(m, [&](std::int64_t r, std::int64_t t) { calls.emplace_back(r, t); }));
  EXPECT_EQ(site.requests()[0].path, "/primary/" + pkg);
  EXPECT_EQ(site.requests()[0].status, 404);
  // The 404's body is no part of the download.
  ASSERT_FALSE(calls.empty());
  for (const auto& [r, t] : calls) EXPECT_EQ(t, 300000) << r;

  // Both sources refuse: a partial file stays as it was.
  const std::string dest = dest_dir + "/" + pkg;
  std::ofstream(dest, std::ios::binary | std::ios::trunc) << body.substr(0, 700);
  Json gone = m;
  gone["latest"] = "2.3.0";
  site.set_release("9.9.9", body);  // the 2.3.0 files are gone from the site
  EXPECT_FALSE(dl(gone));
  EXPECT_EQ(fs::file_size(dest), 700u);
}

TEST_F(UpdaterDownload, BodyBeyondTheManifestSizeIsRefused) {
  Json m = manifest();
  site.set_release("2.3.0", filler(3 << 20));
  m["size_mb"] = m["deb_size_mb"] = 0.5;  // announces far less than is served
  EXPECT_FALSE(dl(m));
  EXPECT_FALSE(fs::exists(dest_dir + "/" + pkg));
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

#ifdef _WIN32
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
#else
TEST(Updater, InstallHandsTheDebToThePackageInstaller) {
  Seams ports;
  std::vector<std::string> argv;
  ports.o.launcher = [&](const std::vector<std::string>& a) {
    argv = a;
    return platform::DetachedStart{platform::DetachedStart::Status::started, 9, ""};
  };
  ports.o.installer_ready = [] { return true; };
  EXPECT_EQ(updater::install("/d/updates/ronavi_2.3.0_amd64.deb", ports.o).status,
            platform::DetachedStart::Status::started);
  EXPECT_EQ(argv, (std::vector<std::string>{"pkexec", "apt-get", "install", "-y", "--no-remove",
                                            "/d/updates/ronavi_2.3.0_amd64.deb"}));
  ports.o.installer_ready = [] { return false; };
  argv.clear();
  EXPECT_EQ(updater::install("/d/updates/ronavi_2.3.0_amd64.deb", ports.o).status,
            platform::DetachedStart::Status::unavailable);
  EXPECT_TRUE(argv.empty());
}

TEST(Updater, DetachedCommandIsSearchedOnPath) {
  // The real start: a program found on PATH, with its arguments, no shell.
  test::TempDataDir dir;
  std::string out = (dir / "args").string();
  auto r = platform::start_detached_command(
      {"sh", "-c", "printf '%s|' \"$@\" >\"$0.tmp\" && mv \"$0.tmp\" \"$0\"", out, "a b", "$HOME"});
  ASSERT_EQ(r.status, platform::DetachedStart::Status::started) << r.error;
  std::optional<std::string> text;
  for (int i = 0; i < 200 && !(text = files::read(out)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(text, "a b|$HOME|");
  EXPECT_TRUE(platform::on_path("sh"));
  EXPECT_FALSE(platform::on_path("ronavi-no-such-program"));
  EXPECT_EQ(platform::start_detached_command({"ronavi-no-such-program"}).status,
            platform::DetachedStart::Status::missing);
}
#endif

TEST_F(UpdaterDownload, ACompletePackageIsReadyWithoutARequest) {
  ASSERT_TRUE(dl(manifest()));
  size_t before = site.requests().size();
  auto again = dl(manifest());
  ASSERT_TRUE(again);
  EXPECT_EQ(site.requests().size(), before);
  EXPECT_EQ(files::read(files::u8path(*again)), body);
}

TEST_F(UpdaterDownload, RangeAtTheEndIsCompleteAndABadWholeFileIsFetchedAgain) {
  fs::create_directories(dest_dir);
  const std::string dest = dest_dir + "/" + pkg;
  std::ofstream(dest, std::ios::binary) << body;
  EXPECT_EQ(updater::_download_one(ports.t, server.base_url() + "/" + pkg, dest, {}, 30, 1 << 20),
            updater::Fetch::at_end);
  EXPECT_EQ(files::read(files::u8path(dest)), body);

  // Same size, other bytes: the 416 shows nothing more is there; the
  // second source then sends it whole.
  std::string bad = body;
  bad[10] = '#';
  std::ofstream(dest, std::ios::binary | std::ios::trunc) << bad;
  auto p = dl(manifest());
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
  platform::HttpResponse send(const platform::HttpRequest&) override {
    return test::failure(platform::HttpError::other);
  }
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
  std::ofstream(dest_dir + "/" + updater::package_name("2.3.0"), std::ios::binary) << std::string(5000, 'o');
  Seams ports(&http, test::trusting_options());
  Json m = test::signed_manifest("2.3.0", http.file);
  auto p = updater::download(ports.t, dest_dir, m, {}, 30, ports.o);
  ASSERT_TRUE(p);
  EXPECT_EQ(http.ranges, (std::vector<std::string>{"bytes=5000-", "bytes=100000-"}));
  EXPECT_TRUE(updater::verify_sha256(*p, m["sha256"]));
}

TEST(UpdateSignature, OnlyTheSignedTextUnderTheKeyVerifies) {
  const auto key = test::signer().public_point();
  const std::string sha(64, 'a'), name = "ronavi_2.3.0_amd64.deb";
  const std::string good = test::signer().sign(update_signature::signed_text("2.3.0", name, sha));
  EXPECT_EQ(update_signature::signed_text("2.3.0", name, sha), "ronavi-update\n2.3.0\n" + name + "\n" + sha + "\n");
  auto der = *platform::base64_decode(good);
  struct Case {
    const char* what;
    std::string latest, name, sha, sig;
    bool valid;
  } cases[] = {
      {"signed right", "2.3.0", name, sha, good, true},
      {"another key", "2.3.0", name, sha, test::signer("other").sign(update_signature::signed_text("2.3.0", name, sha)),
       false},
      {"no signature", "2.3.0", name, sha, "", false},
      {"changed digest", "2.3.0", name, std::string(64, 'b'), good, false},
      {"other version", "2.3.1", name, sha, good, false},
      {"other file", "2.3.0", "ronavi-setup-2.3.0.exe", sha, good, false},
      {"not base64", "2.3.0", name, sha, "%%%", false},
      {"a byte after the DER", "2.3.0", name, sha, platform::base64_encode(der + '\0'), false},
      {"DER cut short", "2.3.0", name, sha, platform::base64_encode(der.substr(0, der.size() - 1)), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(update_signature::valid(key, c.latest, c.name, c.sha, c.sig), c.valid) << c.what;
  // A non-minimal INTEGER is no DER.
  EXPECT_FALSE(update_signature::signature_from_der(std::string("\x30\x07\x02\x02\x00\x01\x02\x01\x01", 9)));
}

TEST(UpdateSignature, PublicKeyPemOfP256Only) {
  auto pem = files::read(fs::path(RONAVI_TEST_KEYS_DIR) / "update.pub.pem");
  ASSERT_TRUE(pem);
  auto key = update_signature::public_key_from_pem(*pem);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, test::signer().public_point());
  EXPECT_FALSE(update_signature::public_key_from_pem(""));
  EXPECT_FALSE(update_signature::public_key_from_pem("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"));
  // A private key file is not taken for the public half.
  EXPECT_FALSE(update_signature::public_key_from_pem(*files::read(fs::path(RONAVI_TEST_KEYS_DIR) / "update.key.pem")));
}

TEST_F(UpdaterDownload, OnlyASignedPackageOfTheRightDigestVerifies) {
  auto p = dl(manifest());
  ASSERT_TRUE(p);
  updater::Package pkg_of = updater::package_of(manifest());
  EXPECT_EQ(updater::verify_package(*p, "2.3.0", pkg_of.sha256, pkg_of.sig, ports.o), updater::Verdict::ok);
  site.set_signer(test::signer("other"));
  updater::Package other = updater::package_of(manifest());
  EXPECT_EQ(updater::verify_package(*p, "2.3.0", other.sha256, other.sig, ports.o), updater::Verdict::bad_signature);
  EXPECT_EQ(updater::verify_package(*p, "2.3.0", pkg_of.sha256, "", ports.o), updater::Verdict::bad_signature);
  EXPECT_EQ(updater::verify_package(*p, "2.3.0", std::string(64, '0'), pkg_of.sig, ports.o),
            updater::Verdict::digest_mismatch);
  updater::Options keyless = ports.o;
  keyless.key = [] { return std::optional<platform::P256Point>(); };
  EXPECT_EQ(updater::verify_package(*p, "2.3.0", pkg_of.sha256, pkg_of.sig, keyless), updater::Verdict::no_key);
}

TEST_F(UpdaterDownload, RefusedBeforeAnyRequest) {
  updater::Options keyless = ports.o;
  keyless.key = [] { return std::optional<platform::P256Point>(); };
  EXPECT_FALSE(updater::download(ports.t, dest_dir, manifest(), {}, 30, keyless));
  for (const char* latest : {"2.2.2", "2.2.1", "v2.2.2"}) {
    Json m = test::signed_manifest(latest, body);
    m["min_version"] = "99.0.0";  // urgent or not: never a downgrade
    EXPECT_FALSE(dl(m)) << latest;
  }
  EXPECT_TRUE(site.requests().empty());

  // Plain http to another machine: neither the primary nor the site asked.
  test::ScriptedHttp http;
  Seams scripted(&http, test::trusting_options());
  SiteEnv far("http://203.0.113.7");
  Json m = manifest();
  m["dl_base"] = "http://203.0.113.7/dl";
  EXPECT_FALSE(updater::download(scripted.t, dest_dir, m, {}, 30, scripted.o));
  EXPECT_FALSE(updater::fetch_manifest(scripted.t, 5, "http://203.0.113.7/version.json"));
  EXPECT_FALSE(updater::fetch_manifest(scripted.t, 5, "http://127.0.0.1@203.0.113.7/version.json"));
  EXPECT_TRUE(http.requests.empty());
}

TEST(Updater, RedirectsAreJudgedHopByHop) {
  test::ScriptedHttp http;
  auto redirect = [](const std::string& to) {
    platform::HttpResponse r = test::answer("", 302);
    r.headers = {{"Location", to}};
    return r;
  };
  http.script = {redirect("http://mirror.test/version.json"),                           // https -> http: refused
                 redirect("/v2/version.json"), test::answer(R"({"latest": "2.3.0"})"),  // same host: followed
                 redirect("ftp://mirror.test/version.json")};                           // another scheme: refused
  Seams ports(&http, test::trusting_options());
  EXPECT_FALSE(updater::fetch_manifest(ports.t, 5, "https://site.test/version.json"));
  EXPECT_EQ(http.requests.size(), 1u);
  EXPECT_FALSE(http.requests[0].follow_redirects);
  EXPECT_TRUE(updater::fetch_manifest(ports.t, 5, "https://site.test/version.json"));
  EXPECT_EQ(http.requests[2].url, "https://site.test/v2/version.json");
  EXPECT_FALSE(updater::fetch_manifest(ports.t, 5, "https://site.test/version.json"));
  EXPECT_EQ(http.requests.size(), 4u);

  // A download whose source sends it from https to http stops there.
  test::TempDataDir dir;
  SiteEnv env("https://site.test");
  http.script = {redirect("http://mirror.test/f.deb"), redirect("http://mirror.test/f.deb")};
  EXPECT_FALSE(
      updater::download(ports.t, (dir / "updates").string(), test::signed_manifest("2.3.0", "x"), {}, 30, ports.o));
  EXPECT_EQ(http.requests.size(), 6u);  // each source asked once, no hop to http
  EXPECT_EQ(http.streamed, 0u);
}

TEST_F(UpdaterDownload, ThePlatformClientFollowsAnAllowedRedirectAndStopsAtAnotherHost) {
  sim::UpdateFaults f;
  f.redirect_primary = "/" + pkg;  // the site's own copy
  site.set_faults(f);
  auto p = dl(manifest());
  ASSERT_TRUE(p);
  EXPECT_EQ(files::read(files::u8path(*p)), body);
  auto reqs = site.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].status, 302);
  EXPECT_EQ(reqs[1].path, "/" + pkg);
  EXPECT_EQ(reqs[1].status, 200);

  // To plain http elsewhere: not followed; the second source serves it.
  fs::remove(*p);
  f.redirect_primary = "http://ronavi.invalid/" + pkg;
  site.set_faults(f);
  site.apply_json(Json{{"clear_requests", true}}, nullptr);
  ASSERT_TRUE(dl(manifest()));
  reqs = site.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].status, 302);
  EXPECT_EQ(reqs[1].path, "/" + pkg);
}

TEST(UpdateAddress, HttpsOrThisMachine) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://ronavi.example/version.json", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://127.9.8.7/x", true},
      {"http://localhost/x", true},
      {"http://[::1]:99/x", true},
      {"HTTP://LOCALHOST/x", true},
      {"http://ronavi.example/x", false},
      {"http://10.0.0.1/x", false},
      {"http://127.0.0.1.evil.test/x", false},
      {"http://127.0.0.1@evil.test/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"http://127.0.0.1\\@evil.test/", false},
      {"http://[::1].evil/x", false},
      {"https:///x", false},
      {"http://localhost.evil.test/", false},
      {"http://0x7f.0.0.1/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update_address::allowed(c.url), c.ok) << c.url;
  EXPECT_FALSE(update_address::redirect_allowed("https://127.0.0.1/a", "http://127.0.0.1/b"));
  EXPECT_TRUE(update_address::redirect_allowed("http://127.0.0.1/a", "https://site.test/b"));
  EXPECT_FALSE(update_address::redirect_allowed("http://127.0.0.1/a", "http://site.test/b"));
}

#ifndef _WIN32
TEST_F(UpdaterDownload, AnUpdatesFolderThatIsALinkIsLeftAlone) {
  // The link leads to a folder of other files: none of them may go.
  fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "thesis.docx") << "keep";
  std::ofstream(elsewhere / pkg) << "keep";
  fs::create_directory_symlink(elsewhere, dest_dir);
  EXPECT_FALSE(dl(manifest()));
  EXPECT_TRUE(site.requests().empty());
  EXPECT_EQ(files::read(elsewhere / "thesis.docx"), "keep");
  EXPECT_EQ(files::read(elsewhere / pkg), "keep");

  // A link inside the folder is neither followed nor removed.
  fs::remove(dest_dir);
  fs::create_directories(dest_dir);
  fs::create_symlink(elsewhere / "thesis.docx", fs::path(dest_dir) / "old.exe");
  fs::create_symlink(elsewhere / pkg, fs::path(dest_dir) / pkg);
  EXPECT_FALSE(dl(manifest()));
  EXPECT_TRUE(fs::is_symlink(fs::path(dest_dir) / "old.exe"));
  EXPECT_EQ(files::read(elsewhere / pkg), "keep");
  EXPECT_TRUE(site.requests().empty());
}
#endif
