#include "xm/console/xmhttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <httplib.h>

#include <gtest/gtest.h>

#include "common/core/text.h"
#include "xm/xm_testenv.h"
#include "xm/log/xmlogr.h"

namespace xm {
namespace {

// A loopback socket bound to an ephemeral port, listening or not; closed
// with the object.
struct BoundSocket {
  explicit BoundSocket(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (listening) {
      EXPECT_EQ(::listen(fd, 4), 0);
    }
  }
  ~BoundSocket() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

int freePort() {
  BoundSocket s(false);
  return s.port;
}

class Console : public ::testing::Test {
 protected:
  void TearDown() override {
    stopHttpServer(Xmanager);
    Xmanager.restart = false;
  }
};

TEST_F(Console, StartsOnceAndServes) {
  int port = freePort();
  ASSERT_TRUE(startHttpServer(Xmanager, port, &LgrUiBuf));
  EXPECT_TRUE(Xmanager.httpStarted);
  // Bound before the start returned: a request made at once is answered.
  httplib::Client c("127.0.0.1", port);
  auto res = c.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("zol-ops-agent"), std::string::npos);

  auto again = startHttpServer(Xmanager, port, &LgrUiBuf);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Http server already started");
  Xmanager.restart = true;
  EXPECT_TRUE(startHttpServer(Xmanager, port, &LgrUiBuf));
}

TEST_F(Console, AStopRightAfterTheStartEndsTheServingThread) {
  // A stop that comes before the serving loop has begun must still end it.
  // Detached, so that a stop that hangs fails the test instead of hanging it.
  auto result = std::make_shared<std::promise<bool>>();
  auto done = result->get_future();
  std::thread([result] {
    bool ok = true;
    for (int i = 0; i < 200 && ok; ++i) {
      auto srv = HttpServer::Start(freePort(), nullptr);
      ok = srv.has_value();
      if (ok) (*srv)->stop();
    }
    result->set_value(ok);
  }).detach();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a stop never returned";
  EXPECT_TRUE(done.get());
}

TEST_F(Console, RefusesAPortInUse) {
  BoundSocket listening(true);
  auto r = startHttpServer(Xmanager, listening.port, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), core::Sprintf("Http server port %d already in use", listening.port));
  EXPECT_FALSE(Xmanager.httpStarted);

  // Bound but not listening: nothing answers the probe, and the bind itself
  // fails and is reported instead of a server that never serves.
  BoundSocket bound(false);
  r = startHttpServer(Xmanager, bound.port, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), core::Sprintf("listen tcp :%d: address already in use", bound.port));
  EXPECT_FALSE(Xmanager.httpStarted);
}

}  // namespace
}  // namespace xm
