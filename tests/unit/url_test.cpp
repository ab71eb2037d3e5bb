#include <gtest/gtest.h>

#include "base/url.h"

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
