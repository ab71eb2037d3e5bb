#include <gtest/gtest.h>

#include "base/url.h"
#include "platform/http.h"

using namespace ronavi;

TEST(Url, PiecesOfAnAddress) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"http://10.10.10.10", "http", "10.10.10.10", 80},
      {"HTTPS://Portal.Example:8443/a?b#c", "https", "portal.example", 8443},
      {"http://user:pw@host:81/", "http", "host", 81},
      {"http://[fe80::1]:8080/", "http", "fe80::1", 8080},
      {"http://[fe80::1]/", "http", "fe80::1", 80},
      {"http://host:123456/", "http", "host", 80},  // not a port: the default
      {"http://host:8x/", "http", "host", 80},
      {"host/only", "", "", 80},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url::scheme(c.url), c.scheme) << c.url;
    EXPECT_EQ(url::host(c.url), c.host) << c.url;
    EXPECT_EQ(url::port_or(c.url, 80), c.port) << c.url;
  }
}

TEST(Url, PercentEncodingKeepsOnlyUnreservedAndAskedAscii) {
  EXPECT_EQ(url::percent_encode("aZ09_.-~"), "aZ09_.-~");
  EXPECT_EQ(url::percent_encode("a/b c+%"), "a%2Fb%20c%2B%25");
  EXPECT_EQ(url::percent_encode("a/b@c", "/@"), "a/b@c");
  EXPECT_EQ(url::percent_encode("密"), "%E5%AF%86");
  EXPECT_EQ(url::percent_encode(std::string("\x80", 1), std::string("\x80", 1)), "%80");  // keep is ASCII only
}

TEST(Url, SplitCutsWhereEveryReaderCuts) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    const char* port;
    const char* rest;
  };
  const Case cases[] = {
      {"http://a.example:81/p?q#f", true, "a.example", "81", "/p?q#f"},
      {"http://a.example?q", true, "a.example", "", "?q"},
      {"http://127.0.0.1:4711\\@evil.example/", true, "127.0.0.1", "4711", "\\@evil.example/"},
      {"http://u:p@[::1]:8/x", true, "[::1]", "8", "/x"},
      {"http://[::1", false, "", "", ""},
      {"http://[::1]x/", false, "", "", ""},
      {"1http://a/", false, "", "", ""},
      {"ht tp://a/", false, "", "", ""},
      {"://a/", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto p = url::split(c.url);
    ASSERT_EQ(p.has_value(), c.ok) << c.url;
    if (!p) continue;
    EXPECT_EQ(p->host, c.host) << c.url;
    EXPECT_EQ(p->port, c.port) << c.url;
    EXPECT_EQ(p->rest, c.rest) << c.url;
  }
}

TEST(Url, RedirectTargetsResolveAgainstTheRequest) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://b.example/x", "https://b.example/x"},
      {"//c.example/y", "https://c.example/y"},
      {"/abs", "https://a.example:8443/abs"},
      {"rel", "https://a.example:8443/dir/rel"},
  };
  for (const auto& [loc, want] : cases)
    EXPECT_EQ(platform::resolve_location("https://a.example:8443/dir/file?q=/z", loc), want) << loc;
  EXPECT_EQ(platform::resolve_location("http://a.example?q", "rel"), "http://a.example/rel");
}
