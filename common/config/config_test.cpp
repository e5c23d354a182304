/*
 * Checks settings read from a Consul subtree and from the process environment, alone and with one
 * as the fallback of the other. The Consul cases run against a test server that the environment
 * points the client to, so a change of address takes effect only after the client settings are
 * initialized again. The cases fix how keys are named, which source wins, and that later changes
 * do not reach a snapshot.
 */
#include "common/config/config.h"

#include <gtest/gtest.h>

#include "common/consul/consul.h"
#include "testing/consul_testenv.h"
#include "testing/consul_test_server.h"

namespace config {
namespace {

using Strings = std::vector<std::string>;
using StrMap = std::map<std::string, std::string>;

class ConsulSource : public ::testing::Test {
 protected:
  // The environment has to name the server and its token before consul::Initialize runs; the tests
  // then make their clients without passing either.
  ConsulSource() : server_(ztest::Config{.token = "secret"}) {
    env_.UseServer(server_.address(), "secret");
    consul::Initialize();
  }
  ~ConsulSource() override { consul::Initialize(); }

  consul::testenv::CleanEnv env_;
  ztest::ConsulTestServer server_;
};

TEST_F(ConsulSource, KeysAreRelativeToThePrefix) {
  // "Px" and "Q/a" lie outside "P/", so they prove that the prefix ends at a slash. The folder key
  // "P/" becomes the empty key once the prefix is stripped.
  for (const char* k : {"P/a", "P/b/c", "P/", "Px", "Q/a"}) server_.SetKey(k, std::string("v-") + k);
  auto cfg = NewConsulConfig("P");
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(server_.log().last().target, "/v1/kv/P/?recurse");
  EXPECT_EQ((*cfg)->Keys(), (Strings{"", "a", "b/c"}));
  EXPECT_EQ((*cfg)->Get("b/c").value_or("?"), "v-P/b/c");
  EXPECT_EQ((*cfg)->Get(""), "v-P/");
  EXPECT_FALSE((*cfg)->Get("x"));
  EXPECT_EQ((*cfg)->GetSafe("x", "dflt"), "dflt");
  EXPECT_EQ((*cfg)->Map(), (StrMap{{"", "v-P/"}, {"a", "v-P/a"}, {"b/c", "v-P/b/c"}}));

  // A snapshot: later changes in the store are not seen.
  server_.SetKey("P/a", "changed");
  EXPECT_EQ((*cfg)->Get("a"), "v-P/a");
}

TEST_F(ConsulSource, EmptyPrefixReadsTheWholeStore) {
  server_.SetKey("a", "1");
  server_.SetKey("b/c", "2");
  auto cfg = NewConsulConfig("");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(server_.log().last().target, "/v1/kv/?recurse");
  EXPECT_EQ((*cfg)->Keys(), (Strings{"a", "b/c"}));
}

TEST_F(ConsulSource, MissingPrefixIsEmptyAndFailuresAreErrors) {
  auto cfg = NewConsulConfig("nothing/here");
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_TRUE((*cfg)->Keys().empty());

  // The server now expects another token than the "secret" the client still sends, which gives the
  // 403.
  server_.SetToken("other");
  auto denied = NewConsulConfig("x");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(), "Unexpected response code: 403 (Permission denied)");

  // Nothing is expected to listen on port 1, so this is a failure to connect, not an HTTP status.
  env_.env.Set("CONSUL_HTTP_ADDR", "127.0.0.1:1");
  consul::Initialize();
  auto refused = NewConsulConfig("x");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("connect: connection refused"), std::string::npos);
}

TEST_F(ConsulSource, FallbackAnswersWhatTheSourceLacks) {
  server_.SetKey("p/own", "consul");
  server_.SetKey("p/both", "consul");
  env_.env.Set("BOTH", "env");
  env_.env.Set("ONLY_ENV", "env");
  auto cfg = NewConsulConfig("p", NewEnvConfig());
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)->Get("both"), "consul");
  // The Consul source hands the key on unchanged, and the environment source turns "only.env" into
  // ONLY_ENV.
  EXPECT_EQ((*cfg)->Get("only.env"), "env");
  EXPECT_EQ((*cfg)->GetSafe("only.env", "d"), "env");
  EXPECT_EQ((*cfg)->GetSafe("absent", "d"), "d");
  Strings keys = (*cfg)->Keys();
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "own"), 1);
  // Keys() gives the fallback's names in their raw form, so the list holds ONLY_ENV and not
  // "only.env".
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "ONLY_ENV"), 1);
}

TEST(EnvSource, LookupsUseTheEnvironmentForm) {
  ztest::EnvGuard env;
  env.Set("ZT_A_B_C", "abc");
  env.Set("ZT_EMPTY", "");
  env.Set("zt_lower", "low");
  // A value inherited from the outer environment would answer for zt_lower and defeat the check on
  // Map() below.
  env.Unset("ZT_LOWER");
  env.Set("zt_both", "lower-value");
  env.Set("ZT_BOTH", "upper-value");
  auto cfg = NewEnvConfig();
  env.Set("ZT_LATER", "x");  // a snapshot

  EXPECT_EQ(cfg->Get("zt.a.b.c"), "abc");
  EXPECT_EQ(cfg->Get("ZT_EMPTY"), "");  // found, with an empty value
  EXPECT_EQ(cfg->GetSafe("zt.empty", "d"), "");
  EXPECT_EQ(cfg->GetSafe("zt.missing", "d"), "d");
  EXPECT_FALSE(cfg->Get("ZT_LATER"));

  Strings keys = cfg->Keys();
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  for (const char* name : {"PATH", "zt_lower", "zt_both", "ZT_BOTH"}) {
    EXPECT_EQ(std::count(keys.begin(), keys.end(), name), 1) << name;
  }
  StrMap m = cfg->Map();
  EXPECT_TRUE(m.count("PATH"));
  EXPECT_FALSE(m.count("zt_lower"));  // ZT_LOWER is not set
  // Map() looks each listed name up through Get(), which upper-cases it, so zt_both shows the
  // value of ZT_BOTH.
  EXPECT_EQ(m.at("zt_both"), "upper-value");
}

}  // namespace
}  // namespace config
