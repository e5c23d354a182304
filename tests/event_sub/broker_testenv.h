// End-to-end support for the event tools: events put on the test broker
// before a subscriber runs, and a queue that keeps them until it does.
// Header-only; the tracker's end-to-end tests use it too.
#pragma once

#include <amqp.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/event/parse/parse.h"
#include "common/event/publisher/publisher.h"
#include "common/event/rabbitmq/testbroker.h"

namespace eventtools::e2e {

namespace tb = event::rabbitmq::testbroker;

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
    if (!conn_->OpenChannel(1)) ADD_FAILURE() << "channel";
    amqp_connection_state_t s = conn_->state();
    amqp_exchange_declare(s, 1, amqp_cstring_bytes(exchange_.c_str()), amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                          amqp_empty_table);
    EXPECT_EQ(amqp_get_rpc_reply(s).reply_type, AMQP_RESPONSE_NORMAL);
    amqp_queue_declare(s, 1, amqp_cstring_bytes(name_.c_str()), 0, 0, 0, 1, amqp_empty_table);
    EXPECT_EQ(amqp_get_rpc_reply(s).reply_type, AMQP_RESPONSE_NORMAL);
    amqp_queue_bind(s, 1, amqp_cstring_bytes(name_.c_str()), amqp_cstring_bytes(exchange_.c_str()),
                    amqp_cstring_bytes(key.c_str()), amqp_empty_table);
    EXPECT_EQ(amqp_get_rpc_reply(s).reply_type, AMQP_RESPONSE_NORMAL);
  }
  ~WaitingQueue() {
    // The broker may have closed the connection under the test: use a new one.
    if (conn_ && !conn_->CheckOpen()) {
      conn_.reset();
      auto c = event::rabbitmq::Dial(uri_);
      if (c && (*c)->OpenChannel(1)) conn_ = std::move(*c);
    }
    if (!conn_) return;
    amqp_queue_delete(conn_->state(), 1, amqp_cstring_bytes(name_.c_str()), 0, 0);
    (void)amqp_get_rpc_reply(conn_->state());
    if (exchange_.rfind("zol.test.", 0) == 0) {
      amqp_exchange_delete(conn_->state(), 1, amqp_cstring_bytes(exchange_.c_str()), 0);
      (void)amqp_get_rpc_reply(conn_->state());
    }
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
};

// Publishes each envelope text to the exchange of the broker named by
// KIV_AMQP_URI, as the suite's publisher command does.
inline void Publish(const std::string& exchange, const std::vector<std::string>& envelopes) {
  auto p = event::publisher::NewAMQP(exchange);
  ASSERT_TRUE(p) << p.error().text();
  for (const std::string& text : envelopes) {
    auto e = event::parse::Event(text);
    ASSERT_TRUE(e) << e.error().text() << ": " << text;
    auto sent = (*p)->Publish(&*e);
    EXPECT_TRUE(sent) << sent.error().text();
  }
  EXPECT_TRUE((*p)->Shutdown());
}

}  // namespace eventtools::e2e
