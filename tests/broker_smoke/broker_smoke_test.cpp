// Opens an AMQP connection to the private test broker that scripts/test
// starts (scripts/services/start), declares a queue, publishes one message
// to it and reads it back.
#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace {

TEST(BrokerSmoke, ConnectPublishAndGet) {
  const char* uri_env = std::getenv("ZOL_TEST_AMQP_URI");
  if (uri_env == nullptr || *uri_env == '\0') {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "ZOL_TEST_AMQP_URI is not set under CI";
    GTEST_SKIP() << "no test broker (run through scripts/test)";
  }
  std::string uri(uri_env);
  amqp_connection_info info;
  ASSERT_EQ(amqp_parse_url(uri.data(), &info), AMQP_STATUS_OK);

  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* sock = amqp_tcp_socket_new(conn);
  ASSERT_NE(sock, nullptr);
  ASSERT_EQ(amqp_socket_open(sock, info.host, info.port), AMQP_STATUS_OK);
  // "amqp://host/" names the empty virtual host; the broker's default is "/".
  const char* vhost = (info.vhost == nullptr || *info.vhost == '\0') ? "/" : info.vhost;
  amqp_rpc_reply_t r = amqp_login(conn, vhost, 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, info.user, info.password);
  ASSERT_EQ(r.reply_type, AMQP_RESPONSE_NORMAL);
  amqp_channel_open(conn, 1);
  ASSERT_EQ(amqp_get_rpc_reply(conn).reply_type, AMQP_RESPONSE_NORMAL);

  const amqp_bytes_t queue = amqp_cstring_bytes("zol.test.smoke");
  amqp_queue_declare(conn, 1, queue, 0, 0, 0, 1, amqp_empty_table);
  ASSERT_EQ(amqp_get_rpc_reply(conn).reply_type, AMQP_RESPONSE_NORMAL);
  amqp_queue_purge(conn, 1, queue);
  ASSERT_EQ(amqp_get_rpc_reply(conn).reply_type, AMQP_RESPONSE_NORMAL);

  ASSERT_EQ(amqp_basic_publish(conn, 1, amqp_empty_bytes, queue, 0, 0, nullptr, amqp_cstring_bytes("hello")),
            AMQP_STATUS_OK);
  // The message may need a moment to be routed.
  std::string body;
  bool broke = false;
  EXPECT_TRUE(ztest::WaitFor("the message on the queue", [&] {
    amqp_rpc_reply_t g = amqp_basic_get(conn, 1, queue, 1);
    if (g.reply_type != AMQP_RESPONSE_NORMAL) return broke = true;
    if (g.reply.id == AMQP_BASIC_GET_OK_METHOD) {
      amqp_message_t msg;
      if (amqp_read_message(conn, 1, &msg, 0).reply_type != AMQP_RESPONSE_NORMAL) return broke = true;
      body.assign(static_cast<const char*>(msg.body.bytes), msg.body.len);
      amqp_destroy_message(&msg);
    }
    return !body.empty();
  }));
  ASSERT_FALSE(broke) << "the get failed";
  EXPECT_EQ(body, "hello");

  amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
}

}  // namespace
