// Concurrent requests: payloads of one name never share a file, the
// statistics agree with what was stored, the HTTP layer joins every
// connection's thread, and /pipe requests are bounded and end with their
// clients.
#include "rc/rcserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "rc/rc_testenv.h"
#include "rc/rchttp.h"
#include "rc/rcpipe.h"
#include "testing/test_support.h"

using namespace std::chrono_literals;

namespace rc {
namespace {

using testenv::request;
using testenv::ServerTest;

TEST_F(ServerTest, ParallelPayloadsOfOneName) {
  make();
  constexpr int kThreads = 8;
  constexpr int kEach = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        Reply w;
        server->ServeHTTP(testenv::request("POST", "/log", {{"name", "same"}, {"type", "txt"}},
                                           "body " + std::to_string(t) + " " + std::to_string(i)),
                          w);
        Reply page;
        server->ServeHTTP(testenv::request("GET", "/ui list"), page);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> bodies;
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dropDir())) {
    ++files;
    bodies.insert(dir.ReadFile("drop/" + e.path().filename().string()).value_or(""));
  }
  EXPECT_EQ(files, kThreads * kEach);
  EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kThreads * kEach));
  const Statistics s = server->stats().Snapshot();
  EXPECT_EQ(s.file.numCopies, static_cast<std::uint64_t>(kThreads * kEach));
  EXPECT_EQ(s.all.numCopies, s.file.numCopies);
  EXPECT_EQ(s.all.errorCount, 0u);
}

// The HTTP layer: connections on threads of their own, every one of them
// joined once serving has ended.
TEST(HttpServer, ParallelConnectionsThenStop) {
  std::atomic<int> served{0};
  HttpServer http(
      [&served](const Request& r, Reply& w) {
        ++served;
        w.body = r.method + " " + r.path + " " + std::to_string(r.body.size()) + " " + r.Param("n");
      },
      1 << 20);
  int port = 0;
  for (int tries = 0; tries < 20 && port == 0; ++tries) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      ::close(fd);
      if (http.Bind(ntohs(a.sin_port))) port = ntohs(a.sin_port);
    } else {
      ::close(fd);
    }
  }
  ASSERT_NE(port, 0);
  std::thread serving([&http] { http.Serve(); });
  // One request first: the HTTP library builds its parsers lazily in
  // function statics, and the library is not instrumented, so the race
  // detector cannot see that initialisation is guarded.
  {
    httplib::Client warm("127.0.0.1", port);
    auto res = warm.Post("/warm", std::string("w"), "text/plain");
    ASSERT_TRUE(res && res->status == 200);
  }
  constexpr int kClients = 12;
  constexpr int kEach = 5;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      httplib::Client cli("127.0.0.1", port);
      for (int i = 0; i < kEach; ++i) {
        auto res = cli.Post("/log%20x?n=" + std::to_string(c), std::string(100 * c, 'b'), "application/json");
        if (res && res->status == 200 &&
            res->body == "POST /log x " + std::to_string(100 * c) + " " + std::to_string(c)) {
          ++answered;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  http.Stop();
  serving.join();
  EXPECT_EQ(answered.load(), kClients * kEach);
  EXPECT_EQ(served.load(), kClients * kEach + 1);
}

// A child that takes its input: requests beyond the bound wait for a place
// and are all served.
TEST_F(ServerTest, PipeRequestsBeyondTheBoundWaitForAChildThatReads) {
  PipeTask pipe;
  pipe.Start("cat", "");
  ASSERT_TRUE(ztest::WaitFor("the pipe program to start", [&] { return pipe.Piping(); }, 20s));
  make({}, &pipe);
  const std::string body(64 * 1024, 'p');
  constexpr int kRequests = 24;
  std::vector<std::thread> clients;
  std::atomic<int> served{0};
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&] {
      Reply w;
      server->ServeHTTP(request("POST", "/pipe", {}, body), w);
      served.fetch_add(w.status == 200 ? 1 : 0);
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(served.load(), kRequests);
  const Statistics s = server->stats().Snapshot();
  EXPECT_EQ(s.pipe.numCopies, static_cast<std::uint64_t>(kRequests));
  EXPECT_EQ(s.all.errorCount, 0u);
  pipe.Stop(std::chrono::seconds(5));
}

// A child that never reads its input: one /pipe request fills the pipe and
// waits, the next ones wait for their turn; beyond the bound they wait for
// a place that never comes free and are answered 503, and every one whose
// client goes away ends.
TEST_F(ServerTest, PipeRequestsBoundedAndEndedWhenTheirClientsGo) {
  PipeTask pipe;
  pipe.Start("sleep", "600");
  ASSERT_TRUE(ztest::WaitFor("the pipe program to start", [&] { return pipe.Piping(); }, 20s));
  pipeWait = std::chrono::milliseconds(300);
  make({}, &pipe);
  std::atomic<bool> gone{false};
  const std::string body(256 * 1024, 'p');  // more than a pipe holds
  constexpr int kRequests = 20;
  std::vector<Reply> replies(kRequests);
  std::vector<std::atomic<int>> status(kRequests);  // 0 while being served
  std::atomic<int> finished{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&, i] {
      Request r = request("POST", "/pipe", {}, body);
      r.clientGone = [&gone] { return gone.load(); };
      server->ServeHTTP(r, replies[i]);
      status[i].store(replies[i].status);
      finished.fetch_add(1);
    });
  }
  // Eight are served (one writing, seven waiting), the others refused
  // once they have waited for a place.
  ASSERT_TRUE(ztest::WaitFor("all but the eight waiting requests to end", [&] { return finished.load() == kRequests - 8; }, 20s));
  int busy = 0;
  for (const auto& st : status) busy += st.load() == 503 ? 1 : 0;
  EXPECT_EQ(busy, kRequests - 8);
  gone = true;
  ASSERT_TRUE(ztest::WaitFor("every request to end", [&] { return finished.load() == kRequests; }, 20s));
  for (auto& c : clients) c.join();
  int refused = 0;
  for (const auto& w : replies) {
    if (w.status == 503) {
      ++refused;
      EXPECT_EQ(w.body,
                "Service unavailable: 8 /pipe requests are waiting for the pipe program and none ended within "
                "300ms; the payload was not taken, send it again later.\n");
    } else {
      EXPECT_EQ(w.status, 200);
    }
  }
  EXPECT_EQ(refused, kRequests - 8);
  int beforeTurn = 0, whileWriting = 0, busyRecords = 0;
  for (const auto& m : messages()) {
    beforeTurn += m == "pipeCopyFailure [error:write |1: client gone before its turn to write]" ? 1 : 0;
    whileWriting += m.starts_with("pipeCopyFailure [error:write |1: client gone after ") ? 1 : 0;
    busyRecords += m == "A /pipe request was refused: 8 requests are already waiting for the pipe program" ? 1 : 0;
  }
  // One was writing when its client went; the others may have had their
  // turn before they looked again.
  EXPECT_GE(whileWriting, 1);
  EXPECT_EQ(beforeTurn + whileWriting, 8);
  EXPECT_EQ(busyRecords, kRequests - 8);
  const Statistics s = server->stats().Snapshot();
  EXPECT_EQ(s.pipe.errorCount, static_cast<std::uint64_t>(kRequests));
  EXPECT_EQ(s.pipe.numCopies, 0u);
  // Once they have ended there is room again.
  Request next = request("POST", "/pipe", {}, "x");
  next.clientGone = [] { return true; };
  EXPECT_EQ(serve(next).status, 200);
  pipe.Stop(std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace rc
