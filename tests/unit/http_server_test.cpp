// The loopback server's own duties: streamed answers, and a stop that ends
// held connections instead of waiting for their peers.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/http.h"
#include "platform/http_server.h"

namespace ronavi {
namespace {

using platform::ServerRequest;
using platform::ServerResponse;

TEST(HttpServer, StreamedAnswerArrivesWhole) {
  platform::HttpServer server([](const ServerRequest&) {
    ServerResponse r;
    r.headers.emplace_back("Content-Type", "text/event-stream");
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
  req.connect_timeout = req.read_timeout = 10;
  auto pending = std::async(std::launch::async, [&] { return platform::system_http_client().send(req); });
  // Let the request arrive and be held.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  auto t0 = std::chrono::steady_clock::now();
  server.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto r = pending.get();
  EXPECT_FALSE(r.answered());
  EXPECT_NE(r.error, platform::HttpError::read_timeout);
}

TEST(HttpServer, SecondServerCannotTakeABoundPort) {
  platform::HttpServer a([](const ServerRequest&) { return ServerResponse::text(200, "a"); });
  ASSERT_TRUE(a.start(0));
  platform::HttpServer b([](const ServerRequest&) { return ServerResponse::text(200, "b"); });
  EXPECT_FALSE(b.start(a.port()));
  EXPECT_FALSE(b.error_text().empty());
}

}  // namespace
}  // namespace ronavi
