/*
 * Checks the URL helpers through tables of inputs and expected texts: escaping, parsing into
 * parts, comparing origins, resolving references and joining hosts with ports.
 */
#include "common/http/url.h"

#include <string>

#include <gtest/gtest.h>

namespace http {
namespace {

// The percent sign is itself encoded, so escaping a text twice changes it again. Text outside
// ASCII is encoded byte by byte, giving two groups for the two bytes of the last row.
TEST(Escape, PathKeepsSlashesQueryDoesNot) {
  struct Case {
    std::string in, path, query;
  } cases[] = {
      {"a/b", "a/b", "a%2Fb"},
      {"a b", "a%20b", "a%20b"},
      {"x?y#z", "x%3Fy%23z", "x%3Fy%23z"},
      {"p%&=+", "p%25%26%3D%2B", "p%25%26%3D%2B"},
      {"Az09-._~", "Az09-._~", "Az09-._~"},
      {"\xC3\xA9", "%C3%A9", "%C3%A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapePath(c.in), c.path) << c.in;
    EXPECT_EQ(EscapeQueryValue(c.in), c.query) << c.in;
  }
}

TEST(URL, PartsDefaultPortsAndOrigins) {
  // The rows also show that the scheme is folded while the host keeps its case, that an empty path
  // becomes "/", and that user and password end up in no part.
  struct {
    const char* in;
    const char* scheme;
    const char* host;
    const char* port;
    const char* pathQuery;
  } rows[] = {
      {"http://Host.Example/a/b?x=1", "http", "Host.Example", "80", "/a/b?x=1"},
      {"HTTPS://h:8443", "https", "h", "8443", "/"},
      {"http://user:pw@[::1]:8500/v1/kv/k", "http", "::1", "8500", "/v1/kv/k"},
  };
  for (const auto& r : rows) {
    auto u = ParseURL(r.in);
    ASSERT_TRUE(u) << r.in << ": " << u.error().text();
    EXPECT_EQ(u->scheme, r.scheme) << r.in;
    EXPECT_EQ(u->host, r.host) << r.in;
    EXPECT_EQ(u->port, r.port) << r.in;
    EXPECT_EQ(u->pathQuery(), r.pathQuery) << r.in;
  }
  EXPECT_EQ(ParseURL("http://A:80/x")->hostPort(), ParseURL("http://a/y")->hostPort());
  // The third row has the same host and port on both sides, so only the scheme tells the origins
  // apart.
  struct {
    const char *a, *b;
    bool same;
  } origins[] = {
      {"http://A:80/x", "http://a/y", true},
      {"https://h/a", "HTTPS://h:443/b", true},
      {"https://h/a", "http://h:443/b", false},
      {"http://h:80/a", "https://h:80/b", false},
      {"https://h/a", "https://h:8443/b", false},
  };
  for (const auto& o : origins) EXPECT_EQ(ParseURL(o.a)->origin() == ParseURL(o.b)->origin(), o.same) << o.a << " " << o.b;
  EXPECT_FALSE(ParseURL("no url at all"));
}

TEST(URL, ResolvesReferencesAndJoinsHosts) {
  // A rooted path replaces the whole path and drops the base's query.
  EXPECT_EQ(*ResolveURL("https://h/a/b?q=1", "/c"), "https://h/c");
  // A relative one replaces just the last segment, "b".
  EXPECT_EQ(*ResolveURL("https://h/a/b", "d?e=f"), "https://h/a/d?e=f");
  EXPECT_EQ(*ResolveURL("https://h/a", "http://other:81/z"), "http://other:81/z");
  EXPECT_EQ(JoinHostPort("::1", "8500"), "[::1]:8500");
  EXPECT_EQ(JoinHostPort("[::1]", "8500"), "[::1]:8500");
  EXPECT_EQ(JoinHostPort("10.0.0.1", "80"), "10.0.0.1:80");
}

}  // namespace
}  // namespace http
