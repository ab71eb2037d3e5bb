#include <gtest/gtest.h>

#include "app/window_url.h"

namespace ronavi::app {
namespace {

TEST(WindowUrl, OriginTable) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1:4711/#token=ab", "http://127.0.0.1:4711"},
      {"HTTP://LocalHost:4711/x?y", "http://localhost:4711"},
      {"http://example.com:80/", "http://example.com"},
      {"https://example.com:443", "https://example.com"},
      {"http://127.0.0.1:4711@evil.example/", "http://evil.example"},  // user info is not the host
      {"http://127.0.0.1:4711\\@evil.example/", "http://127.0.0.1:4711"},
      {"http://[::1]:8080/a", "http://[::1]:8080"},
      {"http://[::1]/a", "http://[::1]"},
      {"blob:http://127.0.0.1:4711/5f0c", "http://127.0.0.1:4711"},
      {"http://host:12ab/", ""},
      {"http:///path", ""},
      {"about:blank", ""},
      {"data:text/html,hi", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(url_origin(c.url), c.want) << c.url;
}

TEST(WindowUrl, SameOriginNeedsAnOrigin) {
  EXPECT_TRUE(same_origin("http://127.0.0.1:4711/#token=1", "http://127.0.0.1:4711/settings"));
  EXPECT_FALSE(same_origin("http://127.0.0.1:4711/", "http://127.0.0.1:4712/"));
  EXPECT_FALSE(same_origin("http://127.0.0.1:4711/", "https://127.0.0.1:4711/"));
  EXPECT_FALSE(same_origin("about:blank", "about:blank"));
}

TEST(WindowUrl, OnlyWebAddressesGoToTheBrowser) {
  EXPECT_TRUE(opens_in_browser("https://www.example.edu.cn/help"));
  EXPECT_TRUE(opens_in_browser("http://10.0.0.1/"));
  for (const char* u : {"file:///etc/passwd", "javascript:alert(1)", "ronavi://settings", "data:text/html,x",
                        "blob:http://127.0.0.1:1/x", "-http://x"}) {
    EXPECT_FALSE(opens_in_browser(u)) << u;
  }
}

TEST(WindowUrl, AppShellMarkGoesBeforeTheFragment) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1:9/#token=ff", "http://127.0.0.1:9/?shell=app#token=ff"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9/?shell=app"},
      {"http://127.0.0.1:9/?a=1#t", "http://127.0.0.1:9/?a=1&shell=app#t"},
      {"http://127.0.0.1:9/?#t", "http://127.0.0.1:9/?shell=app#t"},
      {"http://127.0.0.1:9/#a?b", "http://127.0.0.1:9/?shell=app#a?b"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_app_shell(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace ronavi::app
