#include "common/event/rabbitmq/rabbitmq.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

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
  ztest::broker::RelayedBroker relayed(uri);
  auto c = Dial(relayed.uri());
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->OpenChannel(1));
  ASSERT_EQ(relayed.CloseAll(), 1);
  auto r = (*c)->CheckOpen();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosed())) << r.error().text();
  EXPECT_TRUE((*c)->closed());
}

// A TCP relay to the broker for one connection that can stop passing bytes
// while both sockets stay open: the broker as a half-open peer sees it.
class Relay {
 public:
  explicit Relay(int brokerPort) : brokerPort_(brokerPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 1) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : {listen_, client_, broker_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  int port() const { return port_; }
  void Freeze() { frozen_ = true; }

 private:
  void run() {
    pollfd l{listen_, POLLIN, 0};
    while (!stop_ && ::poll(&l, 1, 50) == 0) {
    }
    if (stop_) return;
    client_ = ::accept(listen_, nullptr, nullptr);
    broker_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    b.sin_port = htons(static_cast<uint16_t>(brokerPort_));
    if (::connect(broker_, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) return;
    char buf[65536];
    while (!stop_) {
      if (frozen_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      pollfd p[2] = {{client_, POLLIN, 0}, {broker_, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP)) == 0) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) return;
        if (::write(i == 0 ? broker_ : client_, buf, static_cast<size_t>(n)) != n) return;
      }
    }
  }

  int brokerPort_;
  int listen_ = -1, client_ = -1, broker_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false}, frozen_{false};
  std::thread thread_;
};

TEST(BrokerDialLive, AHalfOpenConnectionEndsTheWaitForConfirms) {
  ZOL_REQUIRE_BROKER(uri);
  auto brokerPort = URIPort(uri);
  ASSERT_TRUE(brokerPort);
  Relay relay(*brokerPort);
  ASSERT_NE(relay.port(), 0);
  auto c = Dial("amqp://guest:guest@127.0.0.1:" + std::to_string(relay.port()) + "/",
                DialOptions{.heartbeat = std::chrono::seconds(1)});
  ASSERT_TRUE(c) << c.error().text();
  auto ch = (*c)->OpenChannel();
  ASSERT_TRUE(ch);
  ASSERT_TRUE(ch->SelectConfirms());

  // Unroutable on the default exchange, confirmed all the same.
  ASSERT_TRUE(ch->Publish("", "zol.test.nobody", "{}"));
  EXPECT_EQ(ch->lastPublishSeq(), 1u);
  std::vector<Confirm> confirms;
  ASSERT_TRUE(ch->ReadConfirms(std::chrono::seconds(5), confirms));
  ASSERT_EQ(confirms.size(), 1u);
  EXPECT_EQ(confirms[0].tag, 1u);
  EXPECT_TRUE(confirms[0].ack);

  // The peer goes quiet without closing: the missing heartbeats end the
  // wait with a closed connection, long before the wait's own limit.
  relay.Freeze();
  ASSERT_TRUE(ch->Publish("", "zol.test.nobody", "{}"));
  const auto start = std::chrono::steady_clock::now();
  confirms.clear();
  auto r = ch->ReadConfirms(std::chrono::seconds(20), confirms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosed())) << r.error().text();
  EXPECT_TRUE(confirms.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE((*c)->closed());
}

}  // namespace
}  // namespace event::rabbitmq
