#include "common/event/rabbitmq/rabbitmq.h"

#include <gtest/gtest.h>

#include <string>

#include "common/consul/consul.h"
#include "testing/consul_testenv.h"
#include "testing/broker_testenv.h"
#include "testing/consul_test_server.h"

namespace event::rabbitmq {
namespace {

TEST(RabbitURI, PasswordNeverShown) {
  struct Row {
    std::string uri, redacted, masked;
  };
  const Row rows[] = {
      {"amqp://guest:s3cr%40t@rabbit1:5672/", "amqp://guest@rabbit1:5672/", "amqp://guest:xxxxx@rabbit1:5672/"},
      {"amqps://u:p@h:5671/ops", "amqps://u@h:5671/ops", "amqps://u:xxxxx@h:5671/ops"},
      {"amqp://u@h:5672/", "amqp://u@h:5672/", "amqp://u@h:5672/"},
      {"amqp://h:5672/a@b", "amqp://h:5672/a@b", "amqp://h:5672/a@b"},
      {"amqp://u:p:q@[::1]:5672", "amqp://u@[::1]:5672", "amqp://u:xxxxx@[::1]:5672"},
      {"not a uri", "not a uri", "not a uri"},
      // Passwords written without percent-encoding.
      {"amqp://guest:pa/ss@rabbit1:5672/", "amqp://guest@rabbit1:5672/", "amqp://guest:xxxxx@rabbit1:5672/"},
      {"amqps://u:p?w#d@h:5671/ops", "amqps://u@h:5671/ops", "amqps://u:xxxxx@h:5671/ops"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(RedactURI(r.uri), r.redacted) << r.uri;
    EXPECT_EQ(MaskURI(r.uri), r.masked) << r.uri;
  }
}

TEST(RabbitURI, EscapeUserInfo) {
  EXPECT_EQ(EscapeUserInfo("a@b:c/d"), "a%40b%3Ac%2Fd");
  EXPECT_EQ(EscapeUserInfo("Az09-._~ %\xc3\xa9"), "Az09-._~%20%25%C3%A9");
}

class BrokerURIFromConsul : public ::testing::Test {
 protected:
  void SetUp() override {
    env.env.Unset("KIV_AMQP_URI");
    env.env.Unset("KIV_RABBIT_VHOST");
    env.UseServer(server.address(), "");
    consul::Initialize();
  }
  void TearDown() override { consul::Initialize(); }

  void Register(std::vector<std::string> tags, std::string address, std::string nodeAddress = "") {
    if (!nodeAddress.empty()) server.AddNode({.name = "mq-node", .address = nodeAddress});
    server.AddService({.id = "rabbitmq", .name = "rabbitmq", .node = nodeAddress.empty() ? "" : "mq-node",
                       .tags = std::move(tags), .address = std::move(address), .port = 5672});
  }

  consul::testenv::CleanEnv env;
  ztest::ConsulTestServer server;
};

TEST_F(BrokerURIFromConsul, BuildsFromInstanceAndKeys) {
  server.SetKey("config/application/rabbitmq/username", "ops user");
  server.SetKey("config/application/rabbitmq/password", "p@ss:w/rd");
  struct Row {
    std::vector<std::string> tags;
    std::string address, nodeAddress, vhost, want;
  };
  const Row rows[] = {
      {{"amqp", "ssl"}, "rabbit1", "", "", "amqps://ops%20user:p%40ss%3Aw%2Frd@rabbit1:5672/"},
      {{"SSL"}, "rabbit1", "", "", "amqp://ops%20user:p%40ss%3Aw%2Frd@rabbit1:5672/"},
      {{}, "rabbit1", "", "/ops", "amqp://ops%20user:p%40ss%3Aw%2Frd@rabbit1:5672/ops"},
      {{}, "", "10.0.0.7", "", "amqp://ops%20user:p%40ss%3Aw%2Frd@10.0.0.7:5672/"},
      {{}, "", "fd00::7", "", "amqp://ops%20user:p%40ss%3Aw%2Frd@[fd00::7]:5672/"},
  };
  for (const Row& r : rows) {
    server.RemoveService("rabbitmq");
    Register(r.tags, r.address, r.nodeAddress);
    if (r.vhost.empty()) {
      env.env.Unset("KIV_RABBIT_VHOST");
    } else {
      env.env.Set("KIV_RABBIT_VHOST", r.vhost);
    }
    auto uri = DefaultURI();
    ASSERT_TRUE(uri) << uri.error().text();
    EXPECT_EQ(*uri, r.want);
  }
}

TEST_F(BrokerURIFromConsul, Errors) {
  auto none = DefaultURI();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no instances of the [rabbitmq] service are available");

  Register({}, "rabbit1");
  server.SetKey("config/application/rabbitmq/username", "u");
  auto noPassword = DefaultURI();
  ASSERT_FALSE(noPassword);
  EXPECT_TRUE(noPassword.error().Is(consul::ErrKeyNotExist())) << noPassword.error().text();

  auto avail = Available();
  ASSERT_FALSE(avail);
  EXPECT_TRUE(avail.error().Is(consul::ErrKeyNotExist()));
}

TEST(BrokerDefaultURI, EnvironmentWinsWithoutAskingConsul) {
  consul::testenv::CleanEnv env;
  env.UseServer("127.0.0.1:1", "");
  consul::Initialize();
  env.env.Set("KIV_AMQP_URI", "anything at all");
  auto uri = DefaultURI();
  ASSERT_TRUE(uri);
  EXPECT_EQ(*uri, "anything at all");

  env.env.Unset("KIV_AMQP_URI");
  auto avail = Available();
  ASSERT_FALSE(avail);
  EXPECT_NE(avail.error().text().rfind("dial: ", 0), 0u) << "Consul's own error expected";
  consul::Initialize();
}

TEST(BrokerDial, FailuresReadDialAndHideThePassword) {
  const std::string rows[] = {
      "amqp://user:topsecret@127.0.0.1:1/",
      "amqps://user:topsecret@127.0.0.1:1/",
  };
  for (const std::string& uri : rows) {
    auto c = Dial(uri);
    ASSERT_FALSE(c) << uri;
    EXPECT_EQ(c.error().text().rfind("dial: ", 0), 0u) << c.error().text();
    EXPECT_EQ(c.error().text().find("topsecret"), std::string::npos) << c.error().text();
    EXPECT_NE(c.error().text().find("connection refused"), std::string::npos) << c.error().text();
  }
  auto bad = Dial("http://user:topsecret@h/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().find("topsecret"), std::string::npos) << bad.error().text();
}

TEST(BrokerDialLive, OpensClosesAndRefusesBadLogins) {
  ZOL_REQUIRE_BROKER(uri);
  auto c = Dial(uri);
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE((*c)->OpenChannel(1));
  EXPECT_TRUE((*c)->CheckOpen());
  EXPECT_TRUE((*c)->Close());

  // The scheme is read without regard to case.
  std::string upper = "AMQP" + uri.substr(4);
  EXPECT_TRUE(Dial(upper)) << upper;

  std::string wrong = "amqp://guest:wrongsecret@" + uri.substr(uri.find('@') + 1);
  auto refused = Dial(wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().rfind("dial: ", 0), 0u);
  EXPECT_EQ(refused.error().text().find("wrongsecret"), std::string::npos) << refused.error().text();

  auto noVhost = Dial(uri + "no-such-vhost");
  ASSERT_FALSE(noVhost);
  EXPECT_EQ(noVhost.error().text().rfind("dial: ", 0), 0u) << noVhost.error().text();

  // A TLS handshake with a plain listener fails as a dial error.
  auto tlsToPlain = Dial("amqps" + uri.substr(4));
  ASSERT_FALSE(tlsToPlain);
  EXPECT_EQ(tlsToPlain.error().text().rfind("dial: ", 0), 0u);
}

TEST(BrokerDialLive, AvailableWithEnvironmentURI) {
  ZOL_REQUIRE_BROKER(uri);
  ztest::EnvGuard env;
  env.Set("KIV_AMQP_URI", uri);
  auto a = Available();
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_TRUE(*a);
}

TEST(BrokerDialLive, BrokerClosedConnectionIsSeen) {
  ZOL_REQUIRE_BROKER(uri);
  auto c = Dial(uri);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->OpenChannel(1));
  ASSERT_EQ(ztest::broker::CloseOwnConnections(uri), 1);
  auto r = (*c)->CheckOpen();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosed())) << r.error().text();
  EXPECT_TRUE((*c)->closed());
}

}  // namespace
}  // namespace event::rabbitmq
