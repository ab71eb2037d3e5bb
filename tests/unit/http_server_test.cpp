// The loopback server's own duties: streamed answers, a stop that ends
// held connections instead of waiting for their peers, and the limits it
// puts on untrusted peers (heads, bodies, time, connections, threads).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/http.h"
#include "platform/http_server.h"
#include "support/raw_socket.h"

namespace ronavi {
namespace {

using platform::ServerRequest;
using platform::ServerResponse;

TEST(HttpServer, StreamedAnswerArrivesWhole) {
  platform::HttpServer server([](const ServerRequest&) {
    ServerResponse r;
    r.headers.emplace_back("Content-Type", "text/event-stream");
    // The writer returns false once it can no longer deliver, and the streamer then has to return.
    // The length is not declared, so the client must get the whole text without a Content-Length.
    r.streamer = [](const platform::StreamWriter& w) {
      for (int i = 0; i < 3; ++i)
        if (!w("data: " + std::to_string(i) + "\n\n")) return;
    };
    return r;
  });
  ASSERT_TRUE(server.start(0));
  platform::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/events";
  req.connect_timeout = req.read_timeout = 2;
  auto r = platform::system_http_client().send(req);
  ASSERT_EQ(r.error, platform::HttpError::none) << r.error_text;
  EXPECT_EQ(r.body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
  EXPECT_EQ(r.header("Content-Type").value_or(""), "text/event-stream");
  EXPECT_FALSE(r.header("Content-Length"));
}

TEST(HttpServer, StopEndsHeldConnectionsAtOnce) {
  platform::HttpServer server([](const ServerRequest&) { return ServerResponse::silence(); });
  ASSERT_TRUE(server.start(0));
  platform::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  // Far longer than the waits below, so the client cannot end the request by its own time-out
  // while the test is watching.
  req.connect_timeout = req.read_timeout = 10;
  auto pending = std::async(std::launch::async, [&] { return platform::system_http_client().send(req); });
  // Let the request arrive and be held.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Times stop() alone; a server that waited for the held peer would take until the client's 10
  // seconds ran out.
  auto t0 = std::chrono::steady_clock::now();
  server.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto r = pending.get();
  EXPECT_FALSE(r.answered());
  // Anything but a read time-out shows that the server ended the connection, not the client's
  // patience.
  EXPECT_NE(r.error, platform::HttpError::read_timeout);
}

TEST(HttpServer, SecondServerCannotTakeABoundPort) {
  platform::HttpServer a([](const ServerRequest&) { return ServerResponse::text(200, "a"); });
  ASSERT_TRUE(a.start(0));
  platform::HttpServer b([](const ServerRequest&) { return ServerResponse::text(200, "b"); });
  // A port in use is reported by the return value together with a text, not by an exception.
  EXPECT_FALSE(b.start(a.port()));
  EXPECT_FALSE(b.error_text().empty());
}

TEST(HttpServer, NoSharedBindOfItsPort) {
  platform::HttpServer a([](const ServerRequest&) { return ServerResponse::text(200, "a"); });
  ASSERT_TRUE(a.start(0));
  EXPECT_FALSE(test::can_bind_shared(a.port()));
}

TEST(HttpServerHead, RefusalTable) {
  platform::ServerLimits lim;
  lim.max_body = 1000;
  lim.max_header_lines = 5;
  struct Case {
    std::string head;
    int want;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a", 0},
      {"GET /a?b=c HTTP/1.0", 0},
      {"POST /x HTTP/1.1\r\nContent-Length: 0", 0},
      {"POST /x HTTP/1.1\r\nContent-Length: 1000", 0},
      {"POST /x HTTP/1.1\r\nContent-Length: 1001", 413},
      {"POST /x HTTP/1.1\r\nContent-Length: 99999999999999999999", 400},
      {"POST /x HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5", 400},  // duplicate
      {"POST /x HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 6", 400},  // conflicting
      {"POST /x HTTP/1.1\r\nContent-Length: 5, 5", 400},
      {"POST /x HTTP/1.1\r\nContent-Length: +5", 400},
      {"POST /x HTTP/1.1\r\nContent-Length: -1", 400},
      {"POST /x HTTP/1.1\r\nContent-Length:", 400},
      {"POST /x HTTP/1.1\r\nContent-Length: 0x10", 400},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked", 501},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3", 501},
      {"GET / HTTP/1.1\r\nHost : a", 400},  // blank before the colon
      {"GET / HTTP/1.1\r\nHost\t: a", 400},
      {"GET / HTTP/1.1\r\nX-A: 1\r\n folded", 400},  // obsolete line folding
      {"GET / HTTP/1.1\r\nNo colon here", 400},
      {"GET / HTTP/1.1\r\n: empty name", 400},
      {std::string("GET / HTTP/1.1\r\nX-A: a\0b", 24), 400},
      {"GET / HTTP/1.1\r\nX-A: a\nb", 400},
      {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\nF: 6", 431},
      {"GET http://evil/ HTTP/1.1", 400},  // absolute form
      {"OPTIONS * HTTP/1.1", 400},
      {"GET x HTTP/1.1", 400},
      {"GET  / HTTP/1.1", 400},
      {"GET / HTTP/1.1 extra", 400},
      {"GET / HTTP/2.0", 400},
      {"GET /a\x01 HTTP/1.1", 400},
      {"G(T / HTTP/1.1", 400},
      {"", 400},
  };
  for (const auto& c : cases) {
    ServerRequest req;
    size_t len = 0;
    EXPECT_EQ(platform::parse_request_head(c.head, req, len, lim), c.want) << c.head;
  }
  ServerRequest req;
  size_t len = 7;
  ASSERT_EQ(
      platform::parse_request_head("POST /a/b?x=%20&y HTTP/1.1\r\nHost:  h:1 \r\nContent-Length: 12", req, len, lim),
      0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/a/b");
  EXPECT_EQ(req.query, "x=%20&y");
  EXPECT_EQ(req.header("host").value_or(""), "h:1");
  EXPECT_EQ(len, 12u);
}

// A steady clock the test moves by hand.
struct HandClock {
  // Atomic because the server's threads read it while the test moves it. It is shared so that a
  // function from fn() stays valid even after the HandClock is gone.
  std::shared_ptr<std::atomic<double>> t = std::make_shared<std::atomic<double>>(100.0);
  std::function<double()> fn() const {
    return [t = t] { return t->load(); };
  }
  // Reads and then writes in two steps, so only one thread at a time may advance the clock.
  void advance(double s) { t->store(t->load() + s); }
};

// Signals each connection thread as it starts (so a test knows the
// connection was accepted and timed).
struct ThreadStarts {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::function<std::thread(std::function<void()>)> starter() {
    // Keeps a pointer to this object, which therefore has to outlive the server's threads; the
    // tests declare it before the server.
    return [this](std::function<void()> body) {
      return std::thread([this, body = std::move(body)] {
        {
          std::lock_guard lk(mu);
          ++started;
        }
        cv.notify_all();
        // Runs after the lock is released; holding it here would let only one connection work at a
        // time.
        body();
      });
    };
  }
  bool wait_for(int n) {
    std::unique_lock lk(mu);
    // Gives up after 5 seconds and returns false, so a connection that never starts fails the test
    // instead of hanging it.
    return cv.wait_for(lk, std::chrono::seconds(5), [&] { return started >= n; });
  }
};

TEST(HttpServerLimits, DeadlineCountsTheWholeRequestNotTheGaps) {
  HandClock clock;
  ThreadStarts starts;
  platform::ServerLimits lim;
  lim.now = clock.fn();
  lim.request_deadline_s = 10;
  lim.start_thread = starts.starter();
  std::atomic<int> handled{0};
  platform::HttpServer server(
      [&](const ServerRequest&) {
        ++handled;
        return ServerResponse::text(200, "ok");
      },
      lim);
  ASSERT_TRUE(server.start(0));
  test::RawSocket c(server.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\n"));
  ASSERT_TRUE(starts.wait_for(1));
  // Every piece comes well inside an idle timeout; the total runs out.
  for (const char* piece : {"Host: 127.0.0.1\r\n", "X-A: 1\r\n", "X-B: 2\r\n"}) {
    clock.advance(4);
    c.send(piece);
  }
  EXPECT_TRUE(c.read_until("\r\n\r\n")) << c.received();
  EXPECT_TRUE(c.received().starts_with("HTTP/1.1 408 ")) << c.received();
  EXPECT_EQ(handled, 0);
}

TEST(HttpServerLimits, StreamedAnswerOutlivesTheRequestDeadline) {
  HandClock clock;
  platform::ServerLimits lim;
  lim.now = clock.fn();
  lim.request_deadline_s = 1;
  std::promise<void> go;
  auto go_f = go.get_future().share();
  platform::HttpServer server(
      [&](const ServerRequest&) {
        ServerResponse r;
        r.streamer = [go_f](const platform::StreamWriter& w) {
          if (!w("first\n")) return;
          go_f.wait();
          w("second\n");
        };
        return r;
      },
      lim);
  ASSERT_TRUE(server.start(0));
  test::RawSocket c(server.port());
  c.send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.read_until("first\n"));
  clock.advance(3600);
  go.set_value();
  EXPECT_TRUE(c.read_until("second\n")) << c.received();
}

TEST(HttpServerLimits, DeclaredBodyBeyondTheCapIsRefusedUnread) {
  platform::ServerLimits lim;
  lim.max_body = 1000;
  std::atomic<int> handled{0};
  std::string seen;
  platform::HttpServer server(
      [&](const ServerRequest& r) {
        ++handled;
        seen = r.body;
        return ServerResponse::text(200, "ok");
      },
      lim);
  ASSERT_TRUE(server.start(0));
  {
    test::RawSocket c(server.port());
    // Only the head: the server must answer without waiting for 16 MB.
    c.send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 16777216\r\n\r\n");
    ASSERT_TRUE(c.read_until("\r\n\r\n"));
    EXPECT_TRUE(c.received().starts_with("HTTP/1.1 413 ")) << c.received();
  }
  EXPECT_EQ(handled, 0);
  {
    // Up to the cap the body is read exactly; later bytes are not taken.
    test::RawSocket c(server.port());
    c.send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b') + "EXTRA");
    EXPECT_TRUE(c.read_all().starts_with("HTTP/1.1 200 "));
  }
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(seen, std::string(1000, 'b'));
}

TEST(HttpServerLimits, OversizedHeadIs431) {
  platform::ServerLimits lim;
  // The head sent below is twice this size and has no closing blank line, so the server has to
  // refuse on size without waiting for the end.
  lim.max_head = 4096;
  platform::HttpServer server([](const ServerRequest&) { return ServerResponse::text(200, "ok"); }, lim);
  ASSERT_TRUE(server.start(0));
  test::RawSocket c(server.port());
  c.send("GET / HTTP/1.1\r\nX-Big: " + std::string(8192, 'a'));
  ASSERT_TRUE(c.read_until("\r\n\r\n"));
  EXPECT_TRUE(c.received().starts_with("HTTP/1.1 431 ")) << c.received();
}

TEST(HttpServerLimits, ConnectionsBeyondTheCapAreRefusedAndTheCapFreesUp) {
  ThreadStarts starts;
  platform::ServerLimits lim;
  lim.max_connections = 2;
  lim.start_thread = starts.starter();
  platform::HttpServer server([](const ServerRequest&) { return ServerResponse::silence(); }, lim);
  ASSERT_TRUE(server.start(0));
  // Held by pointer so that this one connection can be closed in the middle of the test.
  auto a = std::make_unique<test::RawSocket>(server.port());
  test::RawSocket b(server.port());
  // Both places must be taken before the third connection is opened, or its refusal would depend
  // on timing.
  ASSERT_TRUE(starts.wait_for(2));
  test::RawSocket third(server.port());
  EXPECT_TRUE(third.read_until("\r\n\r\n"));
  EXPECT_TRUE(third.received().starts_with("HTTP/1.1 503 ")) << third.received();
  // A slot frees when its peer leaves (the server notices within a tick).
  a->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  a.reset();
  bool admitted = false;
  // The place is not free at the very moment the peer leaves, so the test tries again, up to 200
  // times with at most 0.05 seconds of waiting for each answer.
  for (int i = 0; i < 200 && !admitted; ++i) {
    test::RawSocket next(server.port());
    next.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // The handler stays silent, so an admitted request shows itself by a connection that remains
    // open without a 503. The check of connected() rules out one that was dropped without a word.
    admitted = !next.read_until("503", 0.05) && next.connected();
  }
  EXPECT_TRUE(admitted);
}

TEST(HttpServerLimits, AThreadThatCannotStartRefusesOnlyThatConnection) {
  std::atomic<int> calls{0};
  platform::ServerLimits lim;
  lim.start_thread = [&](std::function<void()> body) -> std::thread {
    // The error std::thread itself raises when the system has no more threads to give. It happens
    // on the first call only, so the second connection shows that the server goes on accepting.
    if (calls++ == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  platform::HttpServer server([](const ServerRequest&) { return ServerResponse::text(200, "fine"); }, lim);
  ASSERT_TRUE(server.start(0));
  {
    test::RawSocket c(server.port());
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = c.read_all();
    // The refused peer may get a 503 or just a closed connection; both are accepted, but never a
    // normal answer.
    EXPECT_TRUE(got.empty() || got.starts_with("HTTP/1.1 503 ")) << got;
  }
  test::RawSocket c(server.port());
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = c.read_all();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  EXPECT_TRUE(got.ends_with("fine"));
}

TEST(HttpServerLimits, ABurstOfFortyConnectionsIsServed) {
  platform::HttpServer server([](const ServerRequest&) { return ServerResponse::text(200, "ok"); });
  ASSERT_TRUE(server.start(0));
  std::vector<std::unique_ptr<test::RawSocket>> socks;
  // All forty connect before the first one sends, so the server has to hold them open together
  // under its default limits.
  for (int i = 0; i < 40; ++i) socks.push_back(std::make_unique<test::RawSocket>(server.port()));
  for (auto& s : socks) s->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  int ok = 0;
  for (auto& s : socks) ok += s->read_all().starts_with("HTTP/1.1 200 ") ? 1 : 0;
  EXPECT_EQ(ok, 40);
}

class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    base_ = fs::temp_directory_path() /
            ("ronavi-static-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    root_ = base_ / "static";
    fs::create_directories(root_ / "sub");
    write(root_ / "index.html", "<p>home</p>");
    write(root_ / "app.js", "js");
    write(root_ / "sub" / "x.css", "css");
    write(base_ / "secret.txt", "secret");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  static void write(const std::filesystem::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  std::string root() const { return root_.string(); }
  std::filesystem::path base_, root_;
};

TEST_F(StaticFiles, OnlyPlainPathsInsideTheFolder) {
  namespace fs = std::filesystem;
  // Reduces the result to the bare file name, or "-" when no path is given out, so the table does
  // not depend on where the folder lies.
  auto name_of = [&](std::string_view path) -> std::string {
    auto p = platform::static_file_path(root(), path);
    return p ? fs::path(*p).filename().string() : "-";
  };
  // Escapes are judged by what they decode to: %78 is an x and passes, while %2e, %2f and %5c
  // stand for a dot, a slash and a backslash and are refused in these rows. A trailing dot or
  // blank is refused too, because Windows drops it and would open app.js under a second name.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/", "index.html"},
      {"/index.html", "index.html"},
      {"/app.js", "app.js"},
      {"/sub/x.css", "x.css"},
      {"/sub/%78.css", "x.css"},  // a plain encoded letter is fine
      {"/sub/../app.js", "-"},
      {"/../secret.txt", "-"},
      {"/%2e%2e/secret.txt", "-"},
      {"/%2E%2E/secret.txt", "-"},
      {"/.%2e/secret.txt", "-"},
      {"/..%2fsecret.txt", "-"},
      {"/sub%2f..%2f..%2fsecret.txt", "-"},
      {"/sub\\..\\..\\secret.txt", "-"},
      {"/sub%5c..%5c..%5csecret.txt", "-"},
      {"/./app.js", "-"},
      {"//app.js", "-"},
      {"/sub//x.css", "-"},
      {"/sub/", "-"},
      {"/sub", "-"},  // a folder
      {"/C:/Windows/win.ini", "-"},
      {"/app.js%00.png", "-"},
      {"/app.js%0a", "-"},
      {"/app.js.", "-"},
      {"/app.js%20", "-"},
      {"/%", "-"},
      {"/%2", "-"},
      {"/%zz", "-"},
      {"/%c0%ae%c0%ae/secret.txt", "-"},  // overlong dots: not UTF-8
      {"/nul", "-"},
      {"/CON.js", "-"},
      {"/com1.txt", "-"},
      {"/missing.js", "-"},
      {"app.js", "-"},
      {"", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(name_of(c.path), c.want) << c.path;
  // An absolute path in the request names a path below the folder.
  EXPECT_FALSE(platform::static_file_path(root(), (base_ / "secret.txt").generic_string()));
#ifndef _WIN32
  // The request path looks plain here, and only the link leads outside, so checking the text of
  // the path is not enough; the place it resolves to has to lie inside the folder.
  fs::create_directory_symlink(base_, root_ / "out");
  EXPECT_FALSE(platform::static_file_path(root(), "/out/secret.txt"));
#endif
  auto r = platform::static_file(root(), "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>home</p>");
  // A refused path is answered like a missing file, so the reply does not reveal that something is
  // there.
  EXPECT_EQ(platform::static_file(root(), "/../secret.txt").status, 404);
}

// The extension is compared without regard to case, as a.CSS shows. An unlisted one, or none at
// all, falls back to application/octet-stream.
TEST(StaticContentType, ByExtension) {
  struct Case {
    const char *name, *want;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"a.CSS", "text/css; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"logo.svg", "image/svg+xml"},
      {"icon.png", "image/png"},
      {"favicon.ico", "image/x-icon"},
      {"data.json", "application/json; charset=utf-8"},
      {"font.woff2", "font/woff2"},
      {"notes.txt", "application/octet-stream"},
      {"README", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_STREQ(platform::static_content_type(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace ronavi
