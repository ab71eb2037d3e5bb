#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/feedback.h"
#include "base/files.h"
#include "base/timeutil.h"
#include "feedback_sim.h"
#include "support/fake_clock.h"
#include "support/fake_ports.h"
#include "support/temp_dir.h"
#include "platform/http.h"
#include "support/scripted_http.h"
#include "support/test_ports.h"

using namespace ronavi;
namespace fs = std::filesystem;

namespace {

// All times fall on one fixed day, which is why the expected timestamps can be written out as
// literal strings.
double local_at(int h, int m, int s = 0) { return test::local_at(2026, 12, 21, h, m, s); }

// The error_code overload makes a missing directory look empty instead of throwing, so this also
// works before anything is queued. Filtering on .json leaves out claim files, and the order of the
// result is unspecified.
std::vector<fs::path> queue_files(const test::TempDataDir& d) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(d / "feedback_queue", ec))
    if (e.path().extension() == ".json") out.push_back(e.path());
  return out;
}

// Both results are dereferenced unchecked, so the file must exist and hold valid JSON.
Json read_json(const fs::path& p) { return *json::parse(*files::read(p)); }

// A world with a data directory, a pinned clock and a scripted endpoint;
// the bundle's own probes are answered by a second double.
// The machine as the bundle reads it: no live sockets.
struct QuietInfo : test::FakeSystemInfo {
  // Name lookup succeeds but connecting is refused, giving the bundle the same findings whatever
  // network the test machine has.
  std::string resolve_first(const std::string&, int) override { return "10.10.10.10"; }
  void tcp_connect(const std::string&, int, double) override { throw platform::SysInfoError("refused"); }
};

struct World {
  static constexpr const char* URL = "http://127.0.0.1:9/fb";
  test::TempDataDir dir;
  test::TestPorts test_ports;
  test::FakeClock& clock = test_ports.clock;
  test::ScriptedHttp endpoint, probes;
  test::RouteHttp http{URL, endpoint, probes};
  QuietInfo info;
  World() {
    clock.set(local_at(9, 0));
    test_ports.use(http).use(info);
  }
  platform::Ports ports() const { return test_ports; }
  feedback::Options options() const { return {URL, ""}; }
};

}  // namespace

TEST(Feedback, ValidateInputTable) {
  std::string w121(121, 'a');
  std::string c81(81, 'c');
  // An empty msg means the input is accepted. The kind must be a non-empty array, and one unknown
  // member spoils the whole list; a bare string is refused even if its word is valid. Text of
  // spaces alone counts as empty. The limits are inclusive: 120 and 80 characters pass, 121 and 81
  // do not.
  struct Case {
    Json kind;
    std::string what, contact;
    std::optional<std::string> msg;
  } cases[] = {
      {Json::array({"problem"}), "连不上", "", std::nullopt},
      {Json::array({"problem", "suggestion"}), " 好用 ", std::string(80, 'c'), std::nullopt},
      {Json::array(), "x", "", "至少选一个分类(问题 / 建议)"},
      {Json("problem"), "x", "", "至少选一个分类(问题 / 建议)"},
      {Json::array({"problem", "other"}), "x", "", "至少选一个分类(问题 / 建议)"},
      {Json::array({"suggestion"}), "   ", "", "说说具体情况(必填)"},
      {Json::array({"suggestion"}), w121, "", "具体情况限 120 字(现在 121 字)"},
      {Json::array({"suggestion"}), std::string(120 * 3 / 3, 'a'), "", std::nullopt},
      {Json::array({"suggestion"}), "x", c81, "联系方式限 80 字"},
  };
  for (const auto& c : cases) EXPECT_EQ(feedback::validate_input(c.kind, c.what, c.contact), c.msg) << c.what;
  // Characters, not bytes: 120 Chinese characters pass.
  std::string zh;
  // Each of these characters takes three bytes in UTF-8, so the text is 360 bytes long and would
  // fail a limit counted in bytes.
  for (int i = 0; i < 120; ++i) zh += "字";
  EXPECT_EQ(feedback::validate_input(Json::array({"problem"}), zh, ""), std::nullopt);
}

TEST(Feedback, ClassifyAndBackoffTables) {
  using platform::HttpError;
  struct Case {
    platform::HttpResponse r;
    feedback::Outcome::Kind kind;
    std::string code_or_id;
  } cases[] = {
      {test::answer(R"({"code": "SUBMITTED", "id": "fb-1"})"), feedback::Outcome::Kind::submitted, "fb-1"},
      {test::answer(R"({"code": "SUBMITTED_DEGRADED", "id": 7})"), feedback::Outcome::Kind::submitted_degraded, "7"},
      {test::answer(R"({"code": "VALIDATION"})", 400), feedback::Outcome::Kind::rejected, "内容不合法"},
      {test::answer(R"({"code": "VALIDATION", "message": "太短"})", 400), feedback::Outcome::Kind::rejected, "太短"},
      {test::answer(R"({"code": "x"})", 429), feedback::Outcome::Kind::retry, "RATE_LIMITED"},
      {test::answer("", 503), feedback::Outcome::Kind::retry, "SINK_DOWN"},
      {test::answer("<html>", 502), feedback::Outcome::Kind::retry, "E_HTTP_5XX"},
      {test::answer("<html>"), feedback::Outcome::Kind::retry, "E_NET_OFFLINE"},
      {test::answer(R"({"code": "OK"})"), feedback::Outcome::Kind::retry, "E_UNKNOWN"},
      {test::answer(R"(["SUBMITTED"])"), feedback::Outcome::Kind::retry, "E_UNKNOWN"},
      {test::answer(R"("SUBMITTED")"), feedback::Outcome::Kind::retry, "E_UNKNOWN"},
      {test::answer("null"), feedback::Outcome::Kind::retry, "E_UNKNOWN"},
      {test::answer("42", 204), feedback::Outcome::Kind::retry, "E_UNKNOWN"},
      {test::answer("\xff\xfe"), feedback::Outcome::Kind::retry, "E_NET_OFFLINE"},
      {test::answer(R"({"code": "NOPE"})", 400), feedback::Outcome::Kind::retry, "E_UNKNOWN"},
      {test::answer(R"({"code": "SUBMITTED"})", 201), feedback::Outcome::Kind::retry, "E_UNKNOWN"},
      {test::failure(HttpError::dns), feedback::Outcome::Kind::retry, "E_NET_DNS"},
      {test::failure(HttpError::read_timeout), feedback::Outcome::Kind::retry, "E_TIMEOUT"},
      {test::failure(HttpError::connect_timeout), feedback::Outcome::Kind::retry, "E_TIMEOUT"},
      {test::failure(HttpError::tls), feedback::Outcome::Kind::retry, "E_NET_TLS"},
      {test::failure(HttpError::refused), feedback::Outcome::Kind::retry, "E_NET_OFFLINE"},
  };
  for (const auto& c : cases) {
    auto o = feedback::classify(c.r);
    EXPECT_EQ(o.kind, c.kind) << c.r.body;
    EXPECT_EQ(o.kind == feedback::Outcome::Kind::retry      ? o.code
              : o.kind == feedback::Outcome::Kind::rejected ? o.detail
                                                            : o.id,
              c.code_or_id)
        << c.r.body;
  }
  EXPECT_EQ(feedback::classify(test::answer(R"({"retry_after": 120.7})", 429)).retry_after, 120);
  struct B {
    long long attempts;
    std::optional<long long> ra;
    double delay;
  } backoff[] = {{0, {}, 30},   {1, {}, 300}, {2, {}, 1800},  {3, {}, 86400},     {9, {}, 86400},
                 {0, 120, 120}, {0, 10, 30},  {3, 10, 86400}, {1, 100000, 100000}};
  for (const auto& b : backoff) EXPECT_EQ(feedback::backoff_s(b.attempts, b.ra), b.delay) << b.attempts;
}

TEST(Feedback, SubmitOfflineQueuesOneItemThenPumpReschedulesAndDelivers) {
  World w;
  w.endpoint.script = {test::failure(platform::HttpError::refused)};
  test::LogCapture logs;
  auto o = feedback::submit(w.ports(), Json::array({"suggestion"}), "  想要深色模式 ", "", w.options());
  EXPECT_EQ(o.kind, feedback::Outcome::Kind::queued);
  EXPECT_EQ(o.code, "E_NET_OFFLINE");
  EXPECT_EQ(o.next_attempt_at, "09:00");  // 30 s later
  EXPECT_TRUE(logs.contains("feedback: 入队(E_NET_OFFLINE)"));
  auto files_now = queue_files(w.dir);
  ASSERT_EQ(files_now.size(), 1u);
  Json item = read_json(files_now[0]);
  EXPECT_EQ(files_now[0].filename().string(), item["client_id"].get<std::string>() + ".json");
  EXPECT_EQ(item["attempts"], 0);
  EXPECT_EQ(item["next_attempt_at"], "2026-12-21T09:00:30");
  EXPECT_EQ(item["created_at"], "2026-12-21T09:00:00");
  Json p = item["payload"];
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "client_id", "sender_uid", "app", "app_ver", "kind", "what", "contact",
                                            "when", "update_ctx", "env", "self", "latest_ver"}));
  EXPECT_EQ(p["what"], "想要深色模式");
  EXPECT_EQ(p["when"], "");
  // The stored form: compact, non-ASCII kept.
  EXPECT_NE(files::read(files_now[0])->find("\"what\": \"想要深色模式\""), std::string::npos);
  const std::string body = w.endpoint.requests[0].body;
  EXPECT_EQ(w.endpoint.header(0, "User-Agent"), "RonaviDesktop/2.2.2");
  EXPECT_EQ(w.endpoint.header(0, "Content-Type"), "application/json; charset=utf-8");

  EXPECT_TRUE(feedback::pump(w.ports(), w.options()).empty());  // not due yet
  w.clock.advance(30);
  w.endpoint.script = {test::answer(R"({"code": "x", "retry_after": 10})", 429)};
  auto r1 = feedback::pump(w.ports(), w.options());
  ASSERT_EQ(r1.size(), 1u);
  EXPECT_EQ(r1[0].code, "RATE_LIMITED");
  item = read_json(files_now[0]);
  EXPECT_EQ(item["attempts"], 1);
  EXPECT_EQ(item["next_attempt_at"], "2026-12-21T09:05:30");  // 300 s
  EXPECT_EQ(w.endpoint.requests.back().body, body);           // the same payload every time

  w.clock.advance(300);
  w.endpoint.script = {test::answer(R"({"code": "SUBMITTED", "id": "fb-9"})")};
  auto r2 = feedback::pump(w.ports(), w.options());
  ASSERT_EQ(r2.size(), 1u);
  EXPECT_EQ(r2[0].kind, feedback::Outcome::Kind::submitted);
  EXPECT_TRUE(queue_files(w.dir).empty());
  EXPECT_EQ(feedback::status(w.ports(), w.options())["pending"], 0);
}

TEST(Feedback, RetryAfterAtSubmissionAndRejectionInThePump) {
  World w;
  w.endpoint.script = {test::answer(R"({"retry_after": 120})", 429)};
  auto o = feedback::submit(w.ports(), Json::array({"suggestion"}), "x", "", w.options());
  EXPECT_EQ(o.next_attempt_at, "09:02");
  auto f = queue_files(w.dir);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(read_json(f[0])["next_attempt_at"], "2026-12-21T09:02:00");

  w.clock.advance(120);
  w.endpoint.script = {test::answer(R"({"code": "VALIDATION"})", 400)};
  test::LogCapture logs;
  auto r = feedback::pump(w.ports(), w.options());
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].kind, feedback::Outcome::Kind::rejected);
  EXPECT_EQ(r[0].detail, "内容不合法");
  EXPECT_TRUE(queue_files(w.dir).empty());
  EXPECT_TRUE(logs.contains(" 被 VALIDATION 拒,已丢弃"));
}

TEST(Feedback, DamagedFilesAreSkippedAndNotCounted) {
  World w;
  fs::create_directories(w.dir / "feedback_queue");
  std::ofstream(w.dir / "feedback_queue" / "aaa.json") << "{broken";
  std::ofstream(w.dir / "feedback_queue" / "bbb.json") << "[1, 2]";
  std::ofstream(w.dir / "feedback_queue" / "ccc.json")
      << R"({"client_id": "ccc", "created_at": "2026-12-21T08:00:00", "attempts": 2, "next_attempt_at": "2026-12-21T08:30:00", "payload": {"v": 2}})";
  std::ofstream(w.dir / "feedback_queue" / "ddd.json")
      << R"({"client_id": "ddd", "created_at": "2026-12-21T08:10:00", "attempts": 0, "next_attempt_at": "soon", "payload": {}})";
  Json st = feedback::status(w.ports(), w.options());
  EXPECT_EQ(st["pending"], 2);
  EXPECT_EQ(st["oldest_age_s"], 3600);
  w.endpoint.script = {test::answer("", 503)};
  auto r = feedback::pump(w.ports(), w.options());
  ASSERT_EQ(r.size(), 1u);  // only ccc was due
  EXPECT_EQ(r[0].code, "SINK_DOWN");
  EXPECT_EQ(read_json(w.dir / "feedback_queue" / "ccc.json")["attempts"], 3);
  EXPECT_TRUE(fs::exists(w.dir / "feedback_queue" / "aaa.json"));
  EXPECT_EQ(read_json(w.dir / "feedback_queue" / "ddd.json")["next_attempt_at"], "soon");
  fs::remove_all(w.dir / "feedback_queue");
  st = feedback::status(w.ports(), w.options());
  EXPECT_EQ(st["pending"], 0);
  EXPECT_TRUE(st["oldest_age_s"].is_null());
}

TEST(Feedback, AClaimedItemIsLeftToTheOtherPump) {
  World w;
  fs::create_directories(w.dir / "feedback_queue");
  std::ofstream(w.dir / "feedback_queue" / "c1.json")
      << R"({"client_id": "c1", "created_at": "2026-12-21T08:00:00", "attempts": 0, "next_attempt_at": "2026-12-21T08:30:00", "payload": {"v": 2}})";
  std::ofstream(w.dir / "feedback_queue" / ".c1.claim") << "123";
  EXPECT_TRUE(feedback::pump(w.ports(), w.options()).empty());
  EXPECT_TRUE(w.endpoint.requests.empty());
  // A claim left by a pump that died is taken over once it is old.
  fs::last_write_time(w.dir / "feedback_queue" / ".c1.claim",
                      fs::file_time_type::clock::now() - std::chrono::seconds(600));
  w.endpoint.script = {test::answer(R"({"code": "SUBMITTED", "id": "x"})")};
  EXPECT_EQ(feedback::pump(w.ports(), w.options()).size(), 1u);
  EXPECT_FALSE(fs::exists(w.dir / "feedback_queue" / "c1.json"));
  EXPECT_FALSE(fs::exists(w.dir / "feedback_queue" / ".c1.claim"));
}

TEST(Feedback, SimulatorKeepsEachClientIdOnce) {
  sim::FeedbackSink sink;
  sim::FeedbackServer server(sink);
  ASSERT_TRUE(server.start());
  World w;
  test::RouteHttp real{server.base_url(), platform::system_http_client(), w.probes};  // the real client, over loopback
  w.test_ports.use(real);
  feedback::Options o_fb{server.base_url() + "/fb", ""};
  auto o = feedback::submit(w.ports(), Json::array({"problem"}), "上不了网", "qq 123", o_fb);
  EXPECT_EQ(o.kind, feedback::Outcome::Kind::submitted);
  EXPECT_EQ(o.id, "fb-1");
  Json got = sink.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["what"], "上不了网");
  EXPECT_TRUE(got[0].contains("net"));  // the full bundle for a problem
  sink.set_mode(sim::FbMode::server_error, 502);
  EXPECT_EQ(feedback::submit(w.ports(), Json::array({"problem"}), "again", "", o_fb).code, "E_HTTP_5XX");
}
