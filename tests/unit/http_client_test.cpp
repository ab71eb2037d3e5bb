// The real HTTP client of this platform (libcurl natively, WinHTTP under
// Wine) against the loopback server.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/env.h"
#include "platform/http.h"
#include "platform/http_server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace ronavi {
namespace {

using platform::HttpError;
using platform::HttpRequest;
using platform::ServerRequest;
using platform::ServerResponse;

// Steps through the alphabet by 7, giving a, h, o, v, c and so on. As 7 and 26 share no factor,
// the sequence repeats only after 26 bytes, so a lost, doubled or swapped piece of the body shows
// up unless it shifts the text by a multiple of 26.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<platform::HttpServer>([this](const ServerRequest& r) { return handle(r); });
    // Port 0 lets the system choose a free port, which url() then reads back. A failed assertion
    // in SetUp keeps the test body from running.
    ASSERT_TRUE(server_->start(0)) << server_->error_text();
  }
  // The server has to stop here and not in its destructor: mu_ and seen_ are declared after
  // server_ and so are destroyed before it, while a connection thread could still be using them in
  // handle().
  void TearDown() override { server_->stop(); }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }

  // One value serves as both the connect and the read time-out; tests that need them to differ set
  // the fields themselves.
  HttpRequest get(const std::string& path, double timeout = 0.5) const {
    HttpRequest r;
    r.url = url(path);
    r.connect_timeout = timeout;
    r.read_timeout = timeout;
    return r;
  }

  // Called on the server's threads, possibly several at once. The lock covers the recording alone,
  // so building one answer does not hold up the others.
  ServerResponse handle(const ServerRequest& r) {
    {
      std::lock_guard lk(mu_);
      seen_.push_back(r);
    }
    if (r.path == "/silent") return ServerResponse::silence();
    if (r.path == "/hangup") return ServerResponse::hang_up();
    if (r.path == "/404") return ServerResponse::text(404, "no such page");
    if (r.path == "/500") return ServerResponse::text(500, "broken");
    if (r.path == "/redirect") {
      auto resp = ServerResponse::text(302, "moved");
      // The first hop gives a relative target and the second an absolute one, so a client that
      // follows the chain has to handle both.
      resp.headers.emplace_back("Location", "/hop");
      return resp;
    }
    if (r.path == "/hop") {
      auto resp = ServerResponse::text(301, "");
      resp.headers.emplace_back("Location", url("/final?x=1"));
      return resp;
    }
    if (r.path == "/final") return ServerResponse::text(200, "arrived");
    if (r.path == "/big") return ServerResponse::text(200, pattern(300 * 1024), "application/octet-stream");
    if (r.path == "/range") {
      // Honours "bytes=<from>-" over a 1000-byte resource.
      std::string all = pattern(1000);
      auto range = r.header("Range");
      std::smatch m;
      std::string rv = range.value_or("");
      // A missing header or any other form of range gets the whole resource with status 200. For
      // "bytes=990-" the answer is the last 10 bytes, labelled "bytes 990-999/1000".
      if (!std::regex_match(rv, m, std::regex("bytes=(\\d+)-"))) return ServerResponse::text(200, all);
      size_t from = std::stoul(m[1]);
      auto resp = ServerResponse::text(206, all.substr(from), "application/octet-stream");
      resp.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-999/1000");
      return resp;
    }
    if (r.path == "/echo") {
      auto resp = ServerResponse::text(200, r.body, r.header("Content-Type").value_or("none"));
      resp.headers.emplace_back("X-Method", r.method);
      resp.headers.emplace_back("X-Agent", r.header("User-Agent").value_or(""));
      return resp;
    }
    if (r.path == "/drip") {
      // Never silent for long, never done: a byte every 50 ms.
      ServerResponse resp;
      // At one byte every 50 ms this length would take about 5000 seconds, so the client cannot
      // reach the end of the body within a test.
      resp.headers.emplace_back("Content-Length", "100000");
      resp.streamer = [this](const platform::StreamWriter& w) {
        while (!server_->stopping() && w("x")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      };
      return resp;
    }
    if (r.path == "/500big") return ServerResponse::text(500, pattern(300 * 1024));
    if (r.path == "/stall") {
      // Headers and a first piece, then silence until the client gives up.
      ServerResponse resp;
      resp.headers.emplace_back("Content-Length", "100000");
      // The loop also watches stopping(), so a stream still running when the test ends does not go
      // on after the server is told to stop.
      resp.streamer = [this](const platform::StreamWriter& w) {
        if (!w(std::string(1000, 'x'))) return;
        while (!server_->stopping() && w("")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      };
      return resp;
    }
    return ServerResponse::text(404, "unknown");
  }

  // Returns a copy made under the lock, so a test can look through it while the server goes on
  // recording.
  std::vector<ServerRequest> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

  platform::HttpClient& client = platform::system_http_client();
  std::unique_ptr<platform::HttpServer> server_;
  std::mutex mu_;
  std::vector<ServerRequest> seen_;
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(HttpClientTest, SilentServerEndsAsReadTimeoutWithinTheTimeout) {
  // One path never answers and the other stops after the headers and 1000 bytes. Both must end the
  // same way, and the partial answer does not count as answered.
  for (const char* path : {"/silent", "/stall"}) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = client.send(get(path, 0.5));
    double took = seconds_since(t0);
    EXPECT_EQ(r.error, HttpError::read_timeout) << path << ": " << http_error_name(r.error) << " " << r.error_text;
    EXPECT_FALSE(r.answered());
    // The lower bound leaves 0.1 seconds for timer tolerance, and the upper one allows for a slow
    // machine.
    EXPECT_GE(took, 0.4) << path;
    EXPECT_LT(took, 3.0) << path;
  }
}

TEST_F(HttpClientTest, ClosedPortIsRefused) {
  // The port is read while the server is still up; after stop() nothing listens on it, so the
  // connection is refused.
  int port = server_->port();
  server_->stop();
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  req.connect_timeout = req.read_timeout = 2;
  auto r = client.send(req);
  EXPECT_EQ(r.error, HttpError::refused) << http_error_name(r.error) << " " << r.error_text;
  EXPECT_EQ(r.status, 0);
}

#ifdef _WIN32
using sock_t = SOCKET;
// A Windows socket is not a file descriptor and needs closesocket().
void close_sock(sock_t s) { closesocket(s); }
#else
using sock_t = int;
void close_sock(sock_t s) { ::close(s); }
#endif

// A listener that never accepts, with its one-place queue taken: further
// connects get no SYN-ACK, so they hang until the connect time-out.
TEST(HttpClientConnect, FullListenQueueEndsAsConnectTimeout) {
#ifdef _WIN32
  // Winsock must be started before the first socket call; WSACleanup below is its counterpart.
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
#endif
  sock_t ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(ls, 0), 0);
  // The bind left the port at zero, so the number the system picked has to be asked for before
  // anyone can connect to it.
  socklen_t len = sizeof addr;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  // This connection is never accepted, so it stays in the queue and takes its place while the
  // client tries to connect.
  sock_t filler = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  req.connect_timeout = 0.5;
  // Longer than the 3-second bound checked below, so a client that applied the read time-out to
  // connecting would fail the test.
  req.read_timeout = 5;
  auto t0 = std::chrono::steady_clock::now();
  auto r = platform::system_http_client().send(req);
  double took = seconds_since(t0);
  // The sockets are closed before the checks, because r and took already hold everything the
  // checks need.
  close_sock(filler);
  close_sock(ls);
#ifdef _WIN32
  WSACleanup();
#endif
  EXPECT_EQ(r.error, HttpError::connect_timeout) << http_error_name(r.error) << " " << r.error_text;
  EXPECT_GE(took, 0.4);
  EXPECT_LT(took, 3.0);
}

// Here the connection was made and then dropped. The exact error is left open; what matters is
// that it is told apart from a closed port and from a silent server.
TEST_F(HttpClientTest, ConnectionClosedWithoutAnswerIsNotRefused) {
  auto r = client.send(get("/hangup", 2));
  EXPECT_FALSE(r.answered());
  EXPECT_NE(r.error, HttpError::refused);
  EXPECT_NE(r.error, HttpError::read_timeout);
}

TEST_F(HttpClientTest, ErrorStatusesArriveAsAnswersWithTheirBody) {
  struct Case {
    const char* path;
    int status;
    const char* body;
  } cases[] = {{"/404", 404, "no such page"}, {"/500", 500, "broken"}};
  for (const auto& c : cases) {
    auto r = client.send(get(c.path, 2));
    // An error status is still a complete answer, so the transport error stays none and the body
    // is delivered.
    EXPECT_EQ(r.error, HttpError::none) << c.path << " " << r.error_text;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(HttpClientTest, RedirectsAreFollowedUnlessTurnedOff) {
  auto r = client.send(get("/redirect", 2));
  ASSERT_EQ(r.error, HttpError::none) << r.error_text;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "arrived");
  // The final address is that of the last hop, query included.
  EXPECT_EQ(r.final_url, url("/final?x=1"));
  // Headers are those of the last answer only.
  EXPECT_EQ(r.header("content-length").value_or(""), "7");
  // Both redirect answers carried a Location, so finding one here would mean that headers of
  // earlier hops had been kept.
  EXPECT_FALSE(r.header("Location"));

  auto req = get("/redirect", 2);
  // Now the 302 itself is the result, and its Location comes back as sent, not resolved against
  // the address.
  req.follow_redirects = false;
  r = client.send(req);
  ASSERT_EQ(r.error, HttpError::none) << r.error_text;
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location").value_or(""), "/hop");
}

TEST_F(HttpClientTest, HeadersAndRangeRequests) {
  auto req = get("/range", 2);
  req.headers = {{"Range", "bytes=990-"}, {"User-Agent", "RonaviTest/1"}};
  auto r = client.send(req);
  ASSERT_EQ(r.error, HttpError::none) << r.error_text;
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, pattern(1000).substr(990));
  EXPECT_EQ(r.header("Content-Range").value_or(""), "bytes 990-999/1000");
  EXPECT_EQ(r.header("Content-Length").value_or(""), "10");
  // The Date header is expected in HTTP's fixed GMT form, with a two-digit day and English names.
  EXPECT_TRUE(std::regex_match(r.header("date").value_or(""),
                               std::regex("[A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT")));
  auto s = seen();
  // back() on an empty vector is undefined, so the test has to end here if nothing was recorded.
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back().header("User-Agent").value_or(""), "RonaviTest/1");
  EXPECT_EQ(s.back().header("Range").value_or(""), "bytes=990-");
}

TEST_F(HttpClientTest, PostSendsTheJsonBody) {
  auto req = get("/echo", 2);
  req.method = "POST";
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", "RonaviTest/2"}};
  // The text holds characters of several bytes, so a length counted in characters would cut the
  // echoed body short.
  req.body = R"({"text":"网络连不上","n":1})";
  auto r = client.send(req);
  ASSERT_EQ(r.error, HttpError::none) << r.error_text;
  EXPECT_EQ(r.body, req.body);
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(r.header("X-Method").value_or(""), "POST");
  EXPECT_EQ(r.header("X-Agent").value_or(""), "RonaviTest/2");
}

TEST_F(HttpClientTest, ParallelRequestsEachGetTheirOwnAnswer) {
  constexpr int N = 8;
  std::vector<std::string> got(N);
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i)
    threads.emplace_back([&, i] {
      auto req = get("/echo", 5);
      req.method = "POST";
      req.body = "request " + std::to_string(i) + std::string(static_cast<size_t>(i) * 5000, '.');
      got[static_cast<size_t>(i)] = client.send(req).body;
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < N; ++i)
    EXPECT_EQ(got[static_cast<size_t>(i)],
              "request " + std::to_string(i) + std::string(static_cast<size_t>(i) * 5000, '.'));
}

// 300 KiB is 307200 bytes, so blocks of at most 65536 bytes mean at least five calls. The bytes go
// to the callback alone, and the body of the response stays empty.
TEST_F(HttpClientTest, StreamDeliversBlocksOfAtMost64KiB) {
  std::string got;
  size_t biggest = 0;
  auto r = client.stream(get("/big", 2), [&](std::string_view block) {
    biggest = std::max(biggest, block.size());
    got.append(block);
    return true;
  });
  ASSERT_EQ(r.error, HttpError::none) << r.error_text;
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(got, pattern(300 * 1024));
  EXPECT_LE(biggest, 64u * 1024);
  EXPECT_GT(biggest, 0u);

  size_t calls = 0;
  // Returns true for the first block and false for the second. Exactly two calls show that nothing
  // is delivered after the callback has declined.
  r = client.stream(get("/big", 2), [&](std::string_view) { return ++calls < 2; });
  EXPECT_EQ(r.error, HttpError::aborted);
  EXPECT_EQ(calls, 2u);
}

TEST_F(HttpClientTest, BodyBeyondTheLimitIsTooLarge) {
  auto req = get("/big", 2);
  // The limit is inclusive: a body of exactly this size still passes.
  req.max_body = 300 * 1024;
  auto r = client.send(req);
  EXPECT_EQ(r.error, HttpError::none) << r.error_text;
  EXPECT_EQ(r.body.size(), 300u * 1024);

  // Now the body exceeds the limit, and the part already read is thrown away instead of being
  // returned as if it were complete.
  req.max_body = 100 * 1024;
  r = client.send(req);
  EXPECT_EQ(r.error, HttpError::too_large);
  EXPECT_TRUE(r.body.empty());
}

TEST_F(HttpClientTest, UnknownHostIsADnsError) {
  HttpRequest req;
  // The .invalid domain is reserved and does not resolve.
  req.url = "http://no-such-host.invalid/";
  req.connect_timeout = req.read_timeout = 3;
  auto r = client.send(req);
  EXPECT_EQ(r.error, HttpError::dns) << http_error_name(r.error) << " " << r.error_text;
}

// A byte every 50 ms keeps the read time-out from firing, so only a limit on the whole request can
// end it. The first case sets that limit to 1 second; the second leaves it to the client, which
// must arrive at something between 1.1 and 2.5 seconds. Both are reported as a read time-out.
TEST_F(HttpClientTest, SlowDripEndsAtTheWholeRequestDeadline) {
  struct Case {
    double timeout, deadline;  // deadline 0: derived from the time-outs
    double at_least, below;
  } cases[] = {{0.5, 1.0, 0.9, 2.5}, {0.2, 0, 1.1, 2.5}};
  for (const auto& c : cases) {
    auto req = get("/drip", c.timeout);
    req.total_deadline = c.deadline;
    auto t0 = std::chrono::steady_clock::now();
    auto r = client.send(req);
    double took = seconds_since(t0);
    EXPECT_EQ(r.error, HttpError::read_timeout) << http_error_name(r.error) << " " << r.error_text;
    EXPECT_GE(took, c.at_least) << c.deadline;
    EXPECT_LT(took, c.below) << c.deadline;
  }
}

TEST_F(HttpClientTest, ReadCutShortKeepsTheStatus) {
  // Declines the very first block; the status came with the headers and must survive the abort.
  auto r = client.stream(get("/500big", 2), [](std::string_view) { return false; });
  EXPECT_EQ(r.error, HttpError::aborted);
  EXPECT_EQ(r.status, 500);
  auto req = get("/big", 2);
  req.max_body = 1000;
  r = client.send(req);
  EXPECT_EQ(r.error, HttpError::too_large);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
}

// A stand-in proxy on loopback. The host name does not resolve, so any
// answer at all came from the proxy (our server refuses the proxy form of
// the request target with 400, which says just as much).
TEST_F(HttpClientTest, PortalRequestsIgnoreTheProxyOthersUseIt) {
  platform::HttpServer proxy([](const ServerRequest&) { return ServerResponse::text(200, "via proxy"); });
  ASSERT_TRUE(proxy.start(0));
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // The environment belongs to the whole process. No assertion that could leave the test stands
  // between here and env_unset, so later tests do not inherit the proxy.
  platform::env_set("http_proxy", proxy_url);
  HttpRequest req;
  req.url = "http://portal.invalid/drcom/chkstatus";
  req.connect_timeout = req.read_timeout = 3;
  // use_system_proxy keeps its default here. A direct attempt has to resolve the host name itself,
  // hence the DNS error expected below.
  auto direct = client.send(req);
  req.use_system_proxy = true;
  auto proxied = client.send(req);
  // A dead proxy does not stand between us and a direct answer either.
  platform::env_set("http_proxy", "http://127.0.0.1:9");
  auto local = client.send(get("/final", 2));
  platform::env_unset("http_proxy");
  proxy.stop();
  EXPECT_NE(direct.body, "via proxy");
  EXPECT_EQ(direct.error, HttpError::dns) << http_error_name(direct.error) << " " << direct.error_text;
#ifndef _WIN32
  // Wine's WinHTTP takes http_proxy once per process, at the first session
  // any earlier test opened, so the proxied half is checked natively only.
  EXPECT_TRUE(proxied.answered()) << http_error_name(proxied.error) << " " << proxied.error_text;
#endif
  EXPECT_EQ(local.body, "arrived");
}

TEST(HttpErrorName, NamesEveryKind) {
  EXPECT_STREQ(http_error_name(HttpError::read_timeout), "read_timeout");
  EXPECT_STREQ(http_error_name(HttpError::refused), "refused");
  EXPECT_STREQ(http_error_name(HttpError::dns), "dns");
}

}  // namespace
}  // namespace ronavi
