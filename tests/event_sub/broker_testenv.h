// End-to-end support for the event tools: events put on the test broker
// before a subscriber runs, and a queue that keeps them until it does.
// Header-only; the tracker's end-to-end tests use it too.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/broker_testenv.h"
#include "testing/test_support.h"

namespace eventtools::e2e {

namespace tb = ztest::broker;

// A queue declared exactly as the subscriber declares its own (not durable,
// not exclusive, deleted by the broker once its last consumer goes), bound
// to the exchange, so events published before the subscriber starts wait
// for it there. Its exchange goes with it when its name begins "zol.test.".
class WaitingQueue {
 public:
  WaitingQueue(const std::string& uri, std::string exchange, const std::string& key)
      : uri_(uri), exchange_(std::move(exchange)), name_(tb::Unique("zol.test.sub")) {
    auto c = event::rabbitmq::Dial(uri);
    if (!c) {
      ADD_FAILURE() << c.error().text();
      return;
    }
    conn_ = std::move(*c);
    auto ch = conn_->OpenChannel();
    if (!ch) {
      ADD_FAILURE() << "channel";
      return;
    }
    channel_ = *ch;
    EXPECT_TRUE(channel_.DeclareExchange(exchange_));
    EXPECT_TRUE(channel_.DeclareQueue(name_));
    EXPECT_TRUE(channel_.Bind(name_, exchange_, key));
  }
  ~WaitingQueue() {
    // The broker may have closed the connection under the test: use a new one.
    if (conn_ && !conn_->CheckOpen()) {
      conn_.reset();
      auto c = event::rabbitmq::Dial(uri_);
      if (!c) return;
      auto ch = (*c)->OpenChannel();
      if (!ch) return;
      conn_ = std::move(*c);
      channel_ = *ch;
    }
    if (!conn_) return;
    (void)channel_.DeleteQueue(name_);
    if (exchange_.rfind("zol.test.", 0) == 0) (void)channel_.DeleteExchange(exchange_);
  }
  WaitingQueue(const WaitingQueue&) = delete;
  WaitingQueue& operator=(const WaitingQueue&) = delete;

  const std::string& name() const { return name_; }
  const std::string& exchange() const { return exchange_; }

 private:
  std::string uri_;
  std::string exchange_;
  std::string name_;
  event::rabbitmq::ConnectionPtr conn_;
  event::rabbitmq::Channel channel_;
};

// Publishes the envelopes to the exchange with the suite's publisher command
// (zol-event-pub -events), on the broker named by KIV_AMQP_URI. The test
// exchanges are not in the command's exchange table, so the payload type is
// named; with -events it only admits the exchange.
inline void Publish(const std::string& exchange, const std::vector<std::string>& envelopes) {
  std::string input;
  for (const std::string& text : envelopes) input += text + "\n";
  const char* uri = std::getenv("KIV_AMQP_URI");
  ASSERT_NE(uri, nullptr) << "KIV_AMQP_URI is not set";
  ztest::ChildResult r = ztest::RunChild(
      {ztest::BinPath("zol-event-pub"), "-exchange", exchange, "-events", "-type", "log"},
      {.env = {std::string("KIV_AMQP_URI=") + uri, "KIV_LOG_FORMAT=message"}, .stdin_text = input});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace eventtools::e2e
