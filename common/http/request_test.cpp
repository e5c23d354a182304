/*
 * Runs Request::Perform over real sockets and checks both the response and the exact error texts.
 * Apart from the refused connection, each test starts its own ConsulTestServer, which can be told
 * to stall, drop or answer in a fixed way, and whose log shows what was really sent. Faults are
 * added before the request they are meant for, and the log is read after it.
 */
#include "common/http/request.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/consul_test_server.h"

namespace http {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(HttpRequest, RefusedConnectionNamesTheSocketReason) {
  Request req;
  // Relies on nothing listening on port 1 of the loopback address, so that the connection is
  // refused.
  req.URL = "http://127.0.0.1:1/v1/kv/a";
  auto r = req.Perform();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Get \"http://127.0.0.1:1/v1/kv/a\": dial tcp 127.0.0.1:1: connect: connection refused");
}

TEST(HttpRequest, StalledServerIsCutOffAtTheTimeout) {
  ztest::ConsulTestServer server;
  // The connection itself succeeds and only the answer is late, so the reason is the "awaiting
  // response" one and not "dial tcp ... i/o timeout".
  server.AddFault({.path_prefix = "/v1/kv/", .delay = milliseconds(60000)});
  Request req;
  req.URL = server.url() + "/v1/kv/a";
  req.Timeout = milliseconds(300);
  auto start = Clock::now();
  auto r = req.Perform();
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Get \"" + req.URL + "\": timeout awaiting response (exceeded 300ms)");
  // Cut off at the time-out, not answered when the server gives up stalling.
  EXPECT_LT(took, milliseconds(30000));
}

TEST(HttpRequest, DroppedConnectionIsEOF) {
  ztest::ConsulTestServer server;
  server.AddFault({.path_prefix = "/v1/status/", .drop = true});
  Request req;
  req.URL = server.url() + "/v1/status/leader";
  auto r = req.Perform();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Get \"" + req.URL + "\": EOF");
}

TEST(HttpRequest, SendsMethodHeadersAndBodyAndReturnsAnyStatus) {
  ztest::ConsulTestServer server;
  Request put;
  put.Method = "PUT";
  put.URL = server.url() + "/v1/kv/k";
  put.Headers = {{"X-Consul-Token", "t1"}};
  put.Body = "v1";
  auto r = put.Perform();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body, "true");
  // The lookup ignores case, so the lower-case name finds the header however the server spells it.
  EXPECT_EQ(r->Header("content-type"), "application/json");
  auto sent = server.log().last();
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(sent.body, "v1");
  EXPECT_EQ(sent.header("X-Consul-Token"), "t1");
  // Perform() passes "Content-Type:" and "Expect:" without a value, which makes libcurl leave out
  // the headers it would otherwise add to a body.
  EXPECT_FALSE(sent.has_header("Content-Type"));
  EXPECT_FALSE(sent.has_header("Expect"));

  Request get;
  get.URL = server.url() + "/v1/kv/missing";
  auto missing = get.Perform();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Status, 404);
}

TEST(HttpRequest, BodyLongerThanTheCallersCapIsRefused) {
  ztest::ConsulTestServer server;
  server.AddFault({.path_prefix = "/v1/kv/", .times = 100, .status = 200, .body = std::string(5000, 'x')});
  struct Row {
    std::size_t cap;
    // A body exactly as long as the cap still passes, because onBody refuses only what exceeds the
    // room left: 5000 fits in 5000 but not in 4999.
    bool taken;
  } rows[] = {{5000, true}, {4999, false}, {16, false}};
  for (const Row& row : rows) {
    Request req;
    req.URL = server.url() + "/v1/kv/a";
    req.MaxBodyBytes = row.cap;
    auto r = req.Perform();
    if (row.taken) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->Body.size(), 5000u);
    } else {
      ASSERT_FALSE(r) << row.cap;
      EXPECT_EQ(r.error().text(),
                "Get \"" + req.URL + "\": response body longer than " + std::to_string(row.cap) + " bytes");
    }
  }
}

TEST(HttpRequest, EmptyPutStillSendsABody) {
  ztest::ConsulTestServer server;
  Request put;
  put.Method = "PUT";
  put.URL = server.url() + "/v1/kv/empty";
  ASSERT_TRUE(put.Perform());
  auto e = server.GetKey("empty");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->value, "");
  // PUT counts as having a body even when Body is empty, so the size 0 is set explicitly and goes
  // out as a header.
  EXPECT_EQ(server.log().last().header("Content-Length"), "0");
}


}  // namespace
}  // namespace http
