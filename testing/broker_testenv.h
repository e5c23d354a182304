// Test helpers for the private test broker (scripts/services/start): the
// broker's URI, unique names, a queue that outlives broker-closed
// connections, and the broker behind a relay that closes connections as the
// broker does. Header-only, for the broker tests of every package (they
// link common_event_rabbitmq).
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/event/rabbitmq/rabbitmq.h"
#include "testing/broker_relay.h"
#include "testing/test_support.h"

namespace ztest::broker {

// The broker's URI, or "" when there is none (the caller skips; under CI
// the test fails instead).
inline std::string URI() {
  const char* uri = std::getenv("ZOL_TEST_AMQP_URI");
  return uri != nullptr ? std::string(uri) : std::string();
}

#define ZOL_REQUIRE_BROKER(uri_var)                                                    \
  const std::string uri_var = ::ztest::broker::URI();                    \
  if (uri_var.empty()) {                                                               \
    const char* ci_ = std::getenv("CI");                                               \
    if (ci_ != nullptr && std::string(ci_) == "true") FAIL() << "ZOL_TEST_AMQP_URI is not set under CI"; \
    GTEST_SKIP() << "no test broker (run through scripts/test)";                       \
  }

// A fixture that points the broker URI at the test broker (when there is
// one) and clears the switches the publishers and consumers read.
class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uri = URI();
    if (uri.empty()) return;
    env.Set("KIV_AMQP_URI", uri);
    env.Unset("KIV_AMQP_EXCHANGE_DECLARE_PASSIVE");
    env.Unset("KIV_AMQP_EXTENDED_HEADERS");
  }

  std::string uri;
  ztest::EnvGuard env;
};

// A name no other test run uses.
inline std::string Unique(const std::string& prefix) {
  static int n = 0;
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return prefix + "." + std::to_string(::getpid()) + "." + std::to_string(now % 1000000007) + "." +
         std::to_string(++n);
}

// One message as taken from a queue.
struct Message {
  std::string exchange;
  std::string routingKey;
  std::string body;
  std::string contentType;
  std::string contentEncoding;
  std::string appID;
  bool hasHeaders = false;
  int deliveryMode = 0;
  std::uint64_t timestamp = 0;
};

// A queue bound to an exchange, kept by the broker for a minute after its
// last use even when connections are closed under it, and deleted when the
// object goes (with the exchange when its name begins "zol.test.").
class HoldQueue {
 public:
  // Declares the exchange (topic, durable) unless `passiveExchange`.
  HoldQueue(std::string uri, std::string exchange, std::string key, bool passiveExchange = false)
      : uri_(std::move(uri)), exchange_(std::move(exchange)), name_(Unique("zol.test.q")) {
    Reopen();
    event::rabbitmq::ExchangeOptions xo;
    xo.passive = passiveExchange;
    ok_ = channel_.DeclareExchange(exchange_, xo).has_value();
    event::rabbitmq::QueueOptions qo;
    qo.autoDelete = false;
    qo.expiresMs = 60000;
    ok_ = ok_ && channel_.DeclareQueue(name_, qo).has_value();
    ok_ = ok_ && channel_.Bind(name_, exchange_, key).has_value();
  }
  ~HoldQueue() {
    Reopen();
    if (conn_) {
      (void)channel_.DeleteQueue(name_);
      // Exchanges made up by a test go with it; the suite's own stay.
      if (exchange_.rfind("zol.test.", 0) == 0) (void)channel_.DeleteExchange(exchange_);
    }
  }
  HoldQueue(const HoldQueue&) = delete;
  HoldQueue& operator=(const HoldQueue&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // A fresh connection (after the broker closed the old one).
  void Reopen() {
    conn_.reset();
    auto c = event::rabbitmq::Dial(uri_);
    if (!c) {
      ADD_FAILURE() << c.error().text();
      return;
    }
    conn_ = std::move(*c);
    auto ch = conn_->OpenChannel();
    if (!ch) ADD_FAILURE() << "channel";
    else channel_ = *ch;
  }

  // The next message, waiting up to `wait` (as long as ztest::WaitFor by
  // default: on a busy machine a message is late, not lost).
  std::optional<Message> Get(std::chrono::milliseconds wait = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (conn_) {
      auto g = channel_.Get(name_, true);
      if (!g) {
        Reopen();
        if (std::chrono::steady_clock::now() > until) return std::nullopt;
        continue;
      }
      if (*g) {
        const event::rabbitmq::Delivery& d = **g;
        Message m;
        m.exchange = d.exchange;
        m.routingKey = d.routingKey;
        m.body = d.body;
        m.contentType = d.properties.contentType;
        m.contentEncoding = d.properties.contentEncoding;
        m.appID = d.properties.appID;
        m.deliveryMode = d.properties.deliveryMode.value_or(0);
        m.timestamp = d.properties.timestamp.value_or(0);
        m.hasHeaders = d.properties.hasHeaders;
        return m;
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

 private:
  std::string uri_;
  std::string exchange_;
  std::string name_;
  event::rabbitmq::ConnectionPtr conn_;
  event::rabbitmq::Channel channel_;
  bool ok_ = false;
};

// The test broker behind a ClosingRelay: whoever is given uri() connects
// through the relay, and CloseAll() closes those connections as the broker
// does when an operator closes them.
class RelayedBroker {
 public:
  explicit RelayedBroker(const std::string& brokerURI)
      : port_(event::rabbitmq::URIPort(brokerURI).value_or(0)), relay_(port_) {
    const std::string from = ":" + std::to_string(port_);
    const std::size_t at = brokerURI.rfind(from);
    if (port_ == 0 || relay_.port() == 0 || at == std::string::npos) {
      ADD_FAILURE() << "no relay for " << brokerURI;
      return;
    }
    uri_ = brokerURI.substr(0, at) + ":" + std::to_string(relay_.port()) + brokerURI.substr(at + from.size());
  }
  const std::string& uri() const { return uri_; }
  int CloseAll() { return relay_.CloseAll(); }
  int ConsumersStarted() const { return relay_.ConsumersStarted(); }
  int Confirms() const { return relay_.Confirms(); }

 private:
  int port_;
  ClosingRelay relay_;
  std::string uri_;
};

}  // namespace ztest::broker
