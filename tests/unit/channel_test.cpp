// The page's loopback channel with a fake dispatcher: the guard (Host,
// Origin, token) refuses before anything runs, the wire form of calls and
// answers, and the event stream (launch on connect, broadcast, keep-alive,
// a stalled client never holding up the emitter).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "app/channel.h"
#include "support/raw_socket.h"

namespace ronavi {
namespace {

using platform::ServerRequest;
using platform::ServerResponse;

// Exercises the channel on two levels: request values handed straight to handle(), and raw sockets
// for the wire form and the event stream. The recorder stands in for the dispatcher and notes each
// call, so a refusal can be shown to have run nothing. The fixture's open() must come first, since
// it starts the channel and fixes the port that the Host header needs. Time inside the channel
// comes from a hand-moved clock, while waits on sockets and threads use real time.
struct Recorder {
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> calls;
  app::Dispatcher dispatcher() {
    // The function keeps a pointer to this recorder, so the recorder must outlive each channel
    // that holds it. The lock is needed because calls may arrive on a server thread while the test
    // reads.
    return [this](const std::string& m, const Json& p) {
      std::lock_guard lk(mu);
      calls.emplace_back(m, p);
      Json e = Json::object();
      // "ok" goes in before "data" because the wire test compares the serialized text, key order
      // included.
      e["ok"] = true;
      e["data"] = Json{{"method", m}};
      return e;
    };
  }
  size_t count() {
    std::lock_guard lk(mu);
    return calls.size();
  }
};

// The names the channel may pass on. Comparison is exact, so "Probe" and "_emit" are answered with
// 404.
bool page_method(std::string_view m) { return m == "probe" || m == "login"; }

// The value sits behind a shared pointer, so each copy of the function handed to the channel sees
// later advances. It is atomic because server threads read it while the test moves it.
struct HandClock {
  std::shared_ptr<std::atomic<double>> t = std::make_shared<std::atomic<double>>(50.0);
  std::function<double()> fn() const {
    return [t = t] { return t->load(); };
  }
  // Reads and writes in two steps, so one thread at a time may advance the clock.
  void advance(double s) { t->store(t->load() + s); }
};

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture's address keeps the directories of fixtures alive in the same process apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("ronavi-channel-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(dir_ / "static");
    std::ofstream(dir_ / "static" / "index.html") << "<title>page</title>";
    // Lies next to the served directory, not in it. The escape cases aim at a file that exists, so
    // their 404 means refused and not merely missing.
    std::ofstream(dir_ / "outside.txt") << "outside";
  }
  void TearDown() override {
    // The channel goes before the directory it serves from. The error code form of remove_all
    // keeps a failed cleanup from throwing.
    channel_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A null launch means nothing is sent on connect, and queue bounds the events waiting for one
  // stream. The channel and its limits share one clock, so a single advance moves both.
  app::Channel& open(Json launch = nullptr, size_t queue = 256) {
    app::ChannelOptions o;
    o.static_dir = (dir_ / "static").string();
    o.launch = std::move(launch);
    o.stream_queue = queue;
    o.now = clock_.fn();
    o.limits.now = clock_.fn();
    channel_ = std::make_unique<app::Channel>(rec_.dispatcher(), page_method, o);
    EXPECT_TRUE(channel_->start());
    // The port is known only after start(), and the guard compares the Host header with it, so
    // this order matters.
    host_ = "127.0.0.1:" + std::to_string(channel_->port());
    return *channel_;
  }
  // Builds what the server would hand over, without a socket. It splits at the first question
  // mark, so "/api/events?token=x" gives path "/api/events" and query "token=x". Nothing is
  // decoded: "%2e%2e" reaches the channel as written.
  ServerRequest request(std::string method, std::string target, platform::HttpHeaders headers, std::string body = "") {
    ServerRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    size_t q = r.target.find('?');
    r.path = r.target.substr(0, q);
    r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
  }
  // Opens an event stream and reads up to the end of its head.
  std::unique_ptr<test::RawSocket> stream() {
    auto s = std::make_unique<test::RawSocket>(channel_->port());
    // The token travels in the query because a browser's EventSource cannot set request headers.
    // Ordinary calls must use the header instead, as the table below checks.
    s->send("GET /api/events?token=" + channel_->token() + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n");
    EXPECT_TRUE(s->read_until("\r\n\r\n"));
    return s;
  }

  std::filesystem::path dir_;
  // Declared before the channel, so it is destroyed after it; the channel's dispatcher points into
  // it.
  Recorder rec_;
  HandClock clock_;
  std::unique_ptr<app::Channel> channel_;
  std::string host_;
};

TEST_F(ChannelTest, TokenAndUrlForm) {
  auto& a = open();
  // The token stands behind the "#", a part of the address that browsers do not send in requests.
  // It is 64 lower-case hex digits long.
  EXPECT_TRUE(std::regex_match(a.url(), std::regex("http://127\\.0\\.0\\.1:[0-9]+/#token=[0-9a-f]{64}")));
  // Runs at the same time as the first channel, so both the secret and the port have to be its
  // own.
  app::Channel b(rec_.dispatcher(), page_method, {});
  ASSERT_TRUE(b.start());
  EXPECT_NE(a.token(), b.token());
  EXPECT_NE(a.port(), b.port());
}

TEST_F(ChannelTest, GuardAndRoutingTable) {
  auto& ch = open();
  const std::string T = ch.token();
  const std::string P = std::to_string(ch.port());
  const std::string H = "127.0.0.1:" + P;
  struct Case {
    const char* what;
    ServerRequest req;
    int status;
    bool dispatched;
  } cases[] = {
      {"call", request("POST", "/api/probe", {{"Host", H}, {"X-Ronavi-Token", T}}), 200, true},
      {"localhost", request("POST", "/api/probe", {{"Host", "localhost:" + P}, {"X-Ronavi-Token", T}}), 200, true},
      {"own origin", request("POST", "/api/probe", {{"Host", H}, {"Origin", "http://" + H}, {"X-Ronavi-Token", T}}),
       200, true},
      {"no host", request("POST", "/api/probe", {{"X-Ronavi-Token", T}}), 403, false},
      {"foreign host", request("POST", "/api/probe", {{"Host", "evil.example:" + P}, {"X-Ronavi-Token", T}}), 403,
       false},
      {"host without port", request("POST", "/api/probe", {{"Host", "127.0.0.1"}, {"X-Ronavi-Token", T}}), 403, false},
      {"other port", request("POST", "/api/probe", {{"Host", "127.0.0.1:1"}, {"X-Ronavi-Token", T}}), 403, false},
      {"two hosts", request("POST", "/api/probe", {{"Host", H}, {"Host", "evil"}, {"X-Ronavi-Token", T}}), 403, false},
      {"foreign origin",
       request("POST", "/api/probe", {{"Host", H}, {"Origin", "http://evil.example"}, {"X-Ronavi-Token", T}}), 403,
       false},
      {"null origin", request("POST", "/api/probe", {{"Host", H}, {"Origin", "null"}, {"X-Ronavi-Token", T}}), 403,
       false},
      {"https origin", request("POST", "/api/probe", {{"Host", H}, {"Origin", "https://" + H}, {"X-Ronavi-Token", T}}),
       403, false},
      {"no token", request("POST", "/api/probe", {{"Host", H}}), 403, false},
      {"wrong token", request("POST", "/api/probe", {{"Host", H}, {"X-Ronavi-Token", std::string(64, '0')}}), 403,
       false},
      {"token prefix", request("POST", "/api/probe", {{"Host", H}, {"X-Ronavi-Token", T.substr(0, 63)}}), 403, false},
      {"token upper case",
       request("POST", "/api/probe", {{"Host", H}, {"X-Ronavi-Token", std::regex_replace(T, std::regex("a"), "A")}}),
       T.find('a') == std::string::npos ? 200 : 403, T.find('a') == std::string::npos},
      {"two tokens", request("POST", "/api/probe", {{"Host", H}, {"X-Ronavi-Token", T}, {"X-Ronavi-Token", T}}), 403,
       false},
      {"token in query", request("POST", "/api/probe?token=" + T, {{"Host", H}}), 403, false},
      {"unknown method without token", request("POST", "/api/nope", {{"Host", H}}), 403, false},
      {"unknown method", request("POST", "/api/nope", {{"Host", H}, {"X-Ronavi-Token", T}}), 404, false},
      {"internal name", request("POST", "/api/emit", {{"Host", H}, {"X-Ronavi-Token", T}}), 404, false},
      {"names are case-sensitive", request("POST", "/api/Probe", {{"Host", H}, {"X-Ronavi-Token", T}}), 404, false},
      {"GET on a method", request("GET", "/api/probe", {{"Host", H}, {"X-Ronavi-Token", T}}), 405, false},
      {"not JSON", request("POST", "/api/login", {{"Host", H}, {"X-Ronavi-Token", T}}, "{sid: 1"), 400, false},
      {"too deep",
       request("POST", "/api/login", {{"Host", H}, {"X-Ronavi-Token", T}},
               std::string(100, '[') + std::string(100, ']')),
       400, false},
      {"payload", request("POST", "/api/login", {{"Host", H}, {"X-Ronavi-Token", T}}, R"({"sid":"2023"})"), 200, true},
      {"events wrong token", request("GET", "/api/events?token=x", {{"Host", H}}), 403, false},
      {"events by header only", request("GET", "/api/events", {{"Host", H}, {"X-Ronavi-Token", T}}), 403, false},
      {"page", request("GET", "/", {{"Host", H}}), 200, false},
      {"page, foreign host", request("GET", "/", {{"Host", "evil.example"}}), 403, false},
      {"page, foreign origin", request("GET", "/", {{"Host", H}, {"Origin", "http://evil.example"}}), 403, false},
      {"escape", request("GET", "/%2e%2e/outside.txt", {{"Host", H}}), 404, false},
      {"escape, backslash", request("GET", "/..\\outside.txt", {{"Host", H}}), 404, false},
      {"POST a page", request("POST", "/index.html", {{"Host", H}}), 405, false},
  };
  for (auto& c : cases) {
    size_t before = rec_.count();
    ServerResponse r = ch.handle(c.req);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(rec_.count() - before, c.dispatched ? 1u : 0u) << c.what;
    bool api = c.req.path.starts_with("/api/");
    auto header = [&](const char* name) -> std::string {
      for (const auto& [k, v] : r.headers)
        if (k == name) return v;
      return "";
    };
    EXPECT_EQ(header("Referrer-Policy"), "no-referrer") << c.what;
    EXPECT_EQ(header("Cache-Control"), api ? "no-store" : "") << c.what;
    for (const auto& [k, v] : r.headers) {
      EXPECT_FALSE(k.starts_with("Access-Control-")) << c.what;
      EXPECT_EQ(v.find(T), std::string::npos) << c.what;
    }
    EXPECT_EQ(r.body.find(T), std::string::npos) << c.what;
    if (api && !r.streamer) {
      EXPECT_EQ(header("Content-Type"), "application/json; charset=utf-8") << c.what;
      auto env = json::parse(r.body);
      ASSERT_TRUE(env && env->is_object()) << c.what << ": " << r.body;
      if (c.status == 200) {
        EXPECT_EQ((*env)["ok"], true) << c.what;
      } else {
        EXPECT_EQ((*env)["ok"], false) << c.what;
        EXPECT_EQ((*env)["code"], "INTERNAL") << c.what;
        EXPECT_TRUE((*env)["message"].is_string()) << c.what;
      }
    }
  }
  // One call per dispatched case (the upper-case token case depends on the
  // token holding an "a").
  size_t dispatched = 0;
  for (const auto& c : cases) dispatched += c.dispatched ? 1 : 0;
  ASSERT_EQ(rec_.calls.size(), dispatched);
  EXPECT_EQ(rec_.calls[0].first, "probe");
  EXPECT_TRUE(rec_.calls[0].second.is_null());  // empty body: no payload
  EXPECT_EQ(rec_.calls.back().first, "login");
  EXPECT_EQ(rec_.calls.back().second, Json::parse(R"({"sid":"2023"})"));
  auto page = ch.handle(request("GET", "/", {{"Host", H}}));
  EXPECT_EQ(page.body, "<title>page</title>");
}

TEST_F(ChannelTest, OverTheWireACallAnswersItsEnvelope) {
  auto& ch = open();
  test::RawSocket c(ch.port());
  // Two Chinese characters take six bytes in UTF-8, so this body is 16 bytes long but only 12
  // characters. Content-Length has to count the bytes, or the end of the JSON would be cut off.
  std::string body = R"({"sid":"中文"})";
  c.send("POST /api/login HTTP/1.1\r\nHost: " + host_ + "\r\nX-Ronavi-Token: " + ch.token() +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  std::string got = c.read_all();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("\r\nContent-Type: application/json; charset=utf-8\r\n"), std::string::npos);
  // Compares the exact text, including the space after each colon and comma.
  EXPECT_TRUE(got.ends_with(R"({"ok": true, "data": {"method": "login"}})")) << got;
  EXPECT_EQ(got.find(ch.token()), std::string::npos);
  ASSERT_EQ(rec_.count(), 1u);
  EXPECT_EQ(rec_.calls[0].second["sid"], "中文");
}

TEST_F(ChannelTest, StreamsGetTheFirstLaunchOnConnectAndEveryEvent) {
  auto& ch = open(Json{{"view", "settings"}});
  auto a = stream();
  EXPECT_TRUE(a->received().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(a->received().find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(a->received().find("Cache-Control: no-store"), std::string::npos);
  EXPECT_EQ(a->received().find("Content-Length"), std::string::npos);
  const std::string launch = "data: {\"type\": \"launch\", \"payload\": {\"view\": \"settings\"}}\n\n";
  EXPECT_TRUE(a->read_until(launch)) << a->received();
  auto b = stream();
  EXPECT_TRUE(b->read_until(launch));  // a reload gets it again
  ch.emit("log:appended", Json{{"day_label", "今天"}, {"entry", {{"text", "行一\n行二"}}}});
  ch.emit("launch", Json{{"view", "creds"}, {"apply", true}});
  const std::string ev1 =
      "data: {\"type\": \"log:appended\", \"payload\": {\"day_label\": \"今天\", \"entry\": {\"text\": "
      "\"行一\\n行二\"}}}\n\n";
  const std::string ev2 = "data: {\"type\": \"launch\", \"payload\": {\"view\": \"creds\", \"apply\": true}}\n\n";
  for (auto* s : {a.get(), b.get()}) {
    EXPECT_TRUE(s->read_until(ev2)) << s->received();
    EXPECT_LT(s->received().find(ev1), s->received().find(ev2));
  }
  EXPECT_EQ(ch.stream_count(), 2u);
}

TEST_F(ChannelTest, NoLaunchMeansNothingOnConnectAndAKeepAliveEvery15s) {
  auto& ch = open();
  auto a = stream();
  // Marks where the head ends, so the last check can compare everything that came after it.
  size_t head = a->received().size();
  // One second short of the interval. The 0.3 below is real waiting time, in which nothing may
  // arrive.
  clock_.advance(14);
  EXPECT_FALSE(a->read_until("keep-alive", 0.3));
  // 14 plus 1.5 makes 15.5 seconds, just past the interval.
  clock_.advance(1.5);
  EXPECT_TRUE(a->read_until(": keep-alive\n\n"));
  // Equality shows that one keep-alive arrived and nothing came before it.
  EXPECT_EQ(a->received().substr(head), ": keep-alive\n\n");
  (void)ch;
}

TEST_F(ChannelTest, AStalledClientNeverHoldsUpTheEmitter) {
  // A queue of four events is quickly full for a client that stops reading.
  auto& ch = open(nullptr, 4);
  auto stalled = stream();  // never reads again
  auto reader = stream();
  // 80 events of 256 KiB add up to 20 MiB.
  const std::string big(256 * 1024, 'x');
  // If an emit waited for the stalled client, this would never finish.
  auto emitter = std::async(std::launch::async, [&] {
    for (int i = 0; i < 80; ++i) {
      ch.emit("log:appended", Json{{"n", i}, {"pad", big}});
      // Waiting for each event before sending the next keeps this client's own queue short, so it
      // is not dropped for lagging. The returned number is the first event that failed to arrive,
      // or 80 when they all did.
      if (!reader->read_until("{\"n\": " + std::to_string(i) + ",")) return i;
    }
    return 80;
  });
  ASSERT_EQ(emitter.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(emitter.get(), 80);
  // 20 MB are more than the loopback buffers hold: the stalled stream's
  // queue ran over and it is dropped once its write gives up.
  clock_.advance(60);
  // The deadline runs on real time because the stream is removed on another thread; the hand-moved
  // clock would never reach it.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ch.stream_count() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(ch.stream_count(), 1u);
  // Losing one stream must leave the other working.
  ch.emit("log:appended", Json{{"n", "after"}});
  EXPECT_TRUE(reader->read_until("\"after\""));
}

TEST_F(ChannelTest, StopEndsOpenStreamsAtOnce) {
  auto& ch = open();
  auto a = stream();
  auto t0 = std::chrono::steady_clock::now();
  ch.stop();
  // Two real seconds are far less than the 15-second keep-alive interval, so stop() must not
  // depend on the next one to notice the end.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  a->read_all(2);
  EXPECT_EQ(ch.stream_count(), 0u);
}

TEST(ChannelHelpers, ConstantTimeEqualAndPayloadDepth) {
  EXPECT_TRUE(app::constant_time_equal("abc", "abc"));
  EXPECT_FALSE(app::constant_time_equal("abc", "abd"));
  // A shared beginning is not enough: a longer or an empty string differs.
  EXPECT_FALSE(app::constant_time_equal("abc", "abcd"));
  EXPECT_FALSE(app::constant_time_equal("", "a"));
  // The object, the array and the inner object make three levels. The four brackets inside the
  // string do not count, so a limit of 3 passes and 2 fails.
  EXPECT_TRUE(json::depth_within(R"({"a": [1, {"b": "[[[["}]})", 3));
  EXPECT_FALSE(json::depth_within(R"({"a": [1, {"b": "[[[["}]})", 2));
  // The escaped quote does not end the string, so the bracket after it is still text and the depth
  // is 0.
  EXPECT_TRUE(json::depth_within(R"("\"[")", 0));
}

}  // namespace
}  // namespace ronavi
