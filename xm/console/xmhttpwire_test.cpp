/*
 * Checks the request reader on byte strings held in memory, then the server through real TCP
 * connections on loopback. The reader table runs its shorter inputs both whole and byte by byte,
 * so a case pins down the outcome and also its independence from how the bytes arrive. The server
 * tests share a small blocking client and, mostly, a server whose handler echoes method, target
 * and body length, which makes order and framing visible in the reply text. Time and worker limits
 * are lowered where a test needs to see a deadline pass or a worker being held.
 */
#include "xm/console/xmhttpwire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace xm {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using State = RequestReader::State;

// One input and its expected outcome. The status is compared only after kFail, and target and body
// only after kDone; for kMore the state alone is checked.
struct ReaderCase {
  std::string what;
  std::string bytes;
  State state;
  int status = 0;     // kFail
  std::string body;   // kDone
  std::string target; // kDone
};

TEST(WireReader, RequestsAndTheirRefusals) {
  // Exactly 1048576 bytes, the largest body accepted. The refusals sit one byte above it: a length
  // of 1048577, a chunk of hex 100001, and two chunks of hex 80000 and 80001 that pass the bound
  // only in sum.
  const std::string big(WireLimits{}.maxBody, 'b');
  // Sizes that break the bound but can be represented give 413, while numbers too large for 64
  // bits give 400. The long request line gets 414 although its 9000 bytes would fit in the 16 KiB
  // head. In the good chunked case the size A is hex for ten bytes, and the chunk extension and
  // the trailer line stay out of the body.
  const ReaderCase cases[] = {
      {"a GET", "GET /ui%20list?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", State::kDone, 0, "", "/ui%20list?x=1"},
      {"bare line ends", "GET / HTTP/1.0\nHost: h\n\n", State::kDone, 0, "", "/"},
      {"blank lines first", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", State::kDone, 0, "", "/"},
      {"a length", "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", State::kDone, 0, "abcde", "/p"},
      {"a body of the bound", "POST /p HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
       State::kDone, 0, big, "/p"},
      {"chunks", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nT: 1\r\n\r\n",
       State::kDone, 0, "abc0123456789", "/p"},
      {"half a head", "GET / HTTP/1.1\r\nHost:", State::kMore, 0, "", ""},
      {"half a body", "POST /p HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc", State::kMore, 0, "", ""},
      {"a length past the bound", "POST /p HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", State::kFail, 413, "", ""},
      {"a huge length", "POST /p HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", State::kFail, 400, "", ""},
      {"a chunk past the bound", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n", State::kFail, 413, "", ""},
      {"a huge chunk size", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n", State::kFail,
       400, "", ""},
      {"chunks past the bound",
       "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n80000\r\n" + std::string(0x80000, 'c') + "\r\n80001\r\n",
       State::kFail, 413, "", ""},
      {"a bad chunk size", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", State::kFail, 400, "", ""},
      {"no line end after a chunk", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", State::kFail,
       400, "", ""},
      {"length and chunks", "POST /p HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", State::kFail,
       400, "", ""},
      {"two lengths", "POST /p HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", State::kFail, 400, "", ""},
      {"another coding", "POST /p HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", State::kFail, 501, "", ""},
      {"a folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", State::kFail, 400, "", ""},
      {"a blank in a name", "GET / HTTP/1.1\r\nA b: c\r\n\r\n", State::kFail, 400, "", ""},
      {"no version", "GET /\r\n\r\n", State::kFail, 400, "", ""},
      {"another version", "GET / HTTP/2.0\r\n\r\n", State::kFail, 400, "", ""},
      {"a long request line", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", State::kFail, 414, "", ""},
      {"a long head", "GET / HTTP/1.1\r\n" + std::string(20, 'X') + ": " + std::string(17000, 'v') + "\r\n\r\n",
       State::kFail, 431, "", ""},
      {"an endless head", "GET / HTTP/1.1\r\nA: " + std::string(17000, 'v'), State::kFail, 431, "", ""},
      {"long trailers",
       "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + std::string(17000, 't') + "\r\n\r\n",
       State::kFail, 431, "", ""},
  };
  for (const ReaderCase& c : cases) {
    // Whole, and one byte at a time: the outcome may not depend on how the
    // bytes were split.
    for (bool bytewise : {false, true}) {
      // A new reader for each pass, since a finished or failed one keeps its state.
      RequestReader r;
      State st = State::kMore;
      if (bytewise) {
        // Stops at the first state other than kMore, so a refusal may come before the input ends,
        // as with an endless head.
        for (std::size_t i = 0; i < c.bytes.size() && st == State::kMore; ++i) st = r.feed(c.bytes.substr(i, 1));
      } else {
        st = r.feed(c.bytes);
      }
      EXPECT_EQ(st, c.state) << c.what << (bytewise ? " (byte by byte)" : "");
      if (st == State::kFail) {
        EXPECT_EQ(r.failStatus(), c.status) << c.what;
      }
      if (st == State::kDone) {
        EXPECT_EQ(r.request().target, c.target) << c.what;
        // Compared inside EXPECT_TRUE so that a mismatch does not print a body of up to a
        // megabyte.
        EXPECT_TRUE(r.request().body == c.body) << c.what;
      }
      // Leaves only the inner loop, before the bytewise pass. Just the two cases with bodies of
      // half a megabyte or more exceed this; the next longest are about 17000 bytes.
      if (c.bytes.size() > 100000) break;  // the large ones whole only
    }
  }
}

TEST(WireReader, PipelinedRequestsAndContinue) {
  RequestReader r;
  ASSERT_EQ(r.feed("POST /a HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"), State::kMore);
  EXPECT_TRUE(r.takeContinue());
  EXPECT_FALSE(r.takeContinue());
  // The first two bytes complete the body of /a. All of /b and the request line of /c stay
  // buffered behind it.
  ASSERT_EQ(r.feed("xyGET /b HTTP/1.1\r\nConnection: close\r\n\r\nGET /c HTTP/1.1\r\n"), State::kDone);
  EXPECT_EQ(r.request().body, "xy");
  EXPECT_TRUE(r.request().keepAlive());
  // No new bytes are fed here: /b must come entirely from what the earlier feed left over.
  ASSERT_EQ(r.next(), State::kDone);
  EXPECT_EQ(r.request().target, "/b");
  EXPECT_FALSE(r.request().keepAlive());
  EXPECT_EQ(r.next(), State::kMore);
  // The leftover request line of /c counts as a started request even though nothing was received
  // since next().
  EXPECT_TRUE(r.started());
  // This line end closes the head of /c; it must not be taken for a blank line ahead of a request.
  EXPECT_EQ(r.feed("\r\n"), State::kDone);
  EXPECT_EQ(r.request().target, "/c");
}

// --- the server over loopback -------------------------------------------------------

struct Sock {
  int fd = -1;
  explicit Sock(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Sock() { ::close(fd); }
  // Loops because the socket may take only part of the data. MSG_NOSIGNAL turns a write to a
  // closed connection into a false result; without it SIGPIPE would end the test process.
  bool send(std::string_view s) const {
    while (!s.empty()) {
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // What arrives until the peer closes or `until` is in it, waiting at most
  // `limit`.
  std::string read(std::chrono::milliseconds limit, std::string_view until = "") const {
    std::string got;
    // One deadline for the whole call, so a peer that trickles bytes cannot extend it.
    auto end = std::chrono::steady_clock::now() + limit;
    // Searches everything received so far, which finds a marker split across two reads. The result
    // may also hold bytes that came after the marker.
    while (until.empty() || got.find(until) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // An orderly close and a connection error both end the read with whatever has arrived.
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
};

struct Served {
  std::unique_ptr<WireServer> server;
  int port = 0;
  // Atomic because the workers count while the test thread reads.
  std::atomic<int> handled{0};
  explicit Served(WireLimits limits = {}) {
    // Port 0 lets the system pick a free port, which is read back after the bind. The handler
    // captures this object's address, so it has to stay in place while the server runs.
    auto s = WireServer::Bind("127.0.0.1", 0, limits, [this](WireRequest& r) {
      ++handled;
      WireReply w;
      w.headers = {{"Content-Type", "text/plain"}};
      w.body = r.method + " " + r.target + " " + std::to_string(r.body.size());
      return w;
    });
    EXPECT_TRUE(s);
    if (!s) return;
    server = std::move(*s);
    port = server->port();
    server->start();
  }
};

TEST(WireServer, KeepsConnectionsAndAnswersInOrder) {
  Served s;
  Sock c(s.port);
  ASSERT_TRUE(c.send("GET /a HTTP/1.1\r\n\r\nPOST /b HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz"));
  // Waits for the body of the second reply, so both replies are in the text. The first must come
  // first, with length 8 for "GET /a 0".
  std::string got = c.read(10s, "POST /b 3");
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n"
                              "Connection: keep-alive\r\n\r\nGET /a 0"));
  EXPECT_THAT(got, HasSubstr("POST /b 3"));
  // Many more requests on the same connection: it is never closed while the
  // client keeps using it.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(c.send("GET /n" + std::to_string(i) + " HTTP/1.1\r\n\r\n"));
    // Reading up to the body leaves nothing behind for the next round. The trailing " 0" keeps /n1
    // from matching /n10.
    EXPECT_THAT(c.read(10s, "GET /n" + std::to_string(i) + " 0"), HasSubstr("keep-alive")) << i;
  }
  ASSERT_TRUE(c.send("GET /last HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_THAT(c.read(10s), HasSubstr("Connection: close\r\n\r\nGET /last 0"));
}

TEST(WireServer, ASharedPieceIsSentInItsPlaceOfTheBody) {
  // Large enough to take several writes; HEAD gets the length alone.
  const auto piece = std::make_shared<const std::string>(std::string(4 << 20, 'p') + "end");
  // The handler borrows the shared piece, which is declared before the server and therefore
  // destroyed after it.
  auto s = WireServer::Bind("127.0.0.1", 0, {}, [&](WireRequest&) {
    WireReply w;
    w.body = "before|after";
    w.insert = piece;
    // Just past the bar: seven bytes go before the piece and five after it, hence the 12 added to
    // its size below.
    w.insertAt = 7;
    return w;
  });
  ASSERT_TRUE(s);
  (*s)->start();
  Sock c((*s)->port());
  const std::string length = "Content-Length: " + std::to_string(12 + piece->size()) + "\r\n";
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\n\r\nHEAD / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
  const std::string got = c.read(60s);
  const std::string head = "HTTP/1.1 200 OK\r\n" + length + "Connection: keep-alive\r\n\r\n";
  // The second head is followed directly by the third status line: the HEAD reply states the full
  // length but carries no body.
  EXPECT_EQ(got, head + "before|" + *piece + "after" + head +
                     "HTTP/1.1 200 OK\r\n" + length + "Connection: close\r\n\r\nbefore|" + *piece + "after");
  WireReply r;
  r.body = "ab";
  r.insert = std::make_shared<const std::string>("XY");
  r.insertAt = 1;
  EXPECT_EQ(replyBytes(r, true, false), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: keep-alive\r\n\r\naXYb");
}

// The worker that makes a reply writes what the socket takes at once; the
// loop writes the rest. Neither may put bytes out of turn, and a client
// that does not read holds no worker.
TEST(WireServer, RepliesWrittenByTheirWorkerStayInTurnAndHoldNoWorker) {
  const auto big = std::make_shared<const std::string>(std::string(8 << 20, 'b') + "end");
  WireLimits l;
  // With a single worker, one blocked write would stop every other reply.
  l.workers = 1;
  auto s = WireServer::Bind("127.0.0.1", 0, l, [&](WireRequest& r) {
    WireReply w;
    w.body = r.target + ":" + r.body;
    if (r.target == "/big") {
      w.insert = big;
      w.insertAt = w.body.size();
    }
    return w;
  });
  ASSERT_TRUE(s);
  (*s)->start();
  auto reply = [](const std::string& body, bool keep) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: " +
           (keep ? "keep-alive" : "close") + "\r\n\r\n" + body;
  };
  // The continue, then the reply.
  {
    Sock c((*s)->port());
    ASSERT_TRUE(c.send("POST /c HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n\r\n"));
    // The body is held back until the interim reply has arrived, so that reply cannot depend on
    // the body.
    EXPECT_EQ(c.read(10s, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.send("ok"));
    EXPECT_EQ(c.read(10s), reply("/c:ok", false));
  }
  // A reply far larger than the socket takes, to a client that reads
  // nothing for a while: the only worker answers another client meanwhile.
  Sock slow((*s)->port());
  ASSERT_TRUE(slow.send("GET /big HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\nConnection: close\r\n\r\n"));
  {
    Sock c((*s)->port());
    ASSERT_TRUE(c.send("GET /now HTTP/1.1\r\nConnection: close\r\n\r\n"));
    // Nothing has been read from the slow client yet. A worker stuck on its reply would leave this
    // read empty after ten seconds.
    EXPECT_EQ(c.read(10s), reply("/now:", false));
  }
  // The reply to /next, queued behind more than 8 MiB, must begin only after the last byte of the
  // big one.
  EXPECT_EQ(slow.read(60s), reply("/big:" + *big, true) + reply("/next:", false));
}

TEST(WireServer, SlowClientsHoldNoWorker) {
  WireLimits l;
  l.workers = 2;
  Served s(l);
  std::vector<std::unique_ptr<Sock>> slow;
  for (int i = 0; i < 50; ++i) {
    slow.push_back(std::make_unique<Sock>(s.port));
    // Odd clients stop in the middle of a header line; even ones finish the head but send two of
    // nine body bytes.
    ASSERT_TRUE(slow.back()->send(i % 2 ? "GET /slow HTTP/1.1\r\nHo" : "POST /slow HTTP/1.1\r\nContent-Length: 9\r\n\r\nab"));
  }
  Sock c(s.port);
  ASSERT_TRUE(c.send("GET /now HTTP/1.1\r\n\r\n"));
  // An answer at once, whatever the fifty are doing; a second is the bound
  // the console promises.
  EXPECT_THAT(c.read(1s, "GET /now 0"), HasSubstr("GET /now 0"));
  // None of the fifty unfinished requests reached the handler.
  EXPECT_EQ(s.handled.load(), 1);
}

TEST(WireServer, LateRequestsAreEnded) {
  WireLimits l;
  l.headTime = 300ms;
  l.requestTime = 600ms;
  Served s(l);
  // One connection for each stage: nothing sent, a head without its end, and a body with two of
  // ten bytes. The first two fall under the 300 ms limit, the last under the 600 ms one; the long
  // read times are only ceilings.
  Sock idle(s.port), head(s.port), body(s.port);
  ASSERT_TRUE(head.send("GET / HTTP/1.1\r\nHost: x"));
  ASSERT_TRUE(body.send("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nab"));
  EXPECT_EQ(idle.read(20s), "") << "an idle connection is closed without a word";
  EXPECT_THAT(head.read(20s), StartsWith("HTTP/1.1 408 Request Timeout\r\n"));
  EXPECT_THAT(body.read(20s), StartsWith("HTTP/1.1 408 Request Timeout\r\n"));
}

TEST(WireServer, OversizedBodiesAreRefusedUnread) {
  Served s;
  // A chunked body far past the bound: refused once the bound is passed,
  // the rest never held.
  Sock c(s.port);
  ASSERT_TRUE(c.send("POST /big HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'z') + "\r\n";
  bool refused = false;
  // Up to 1280 chunks of 64 KiB, 80 MiB in all. Sixteen of them equal the bound exactly, so the
  // seventeenth passes it.
  for (int i = 0; i < 64 * 20 && !refused; ++i) {
    if (!c.send(chunk)) refused = true;
    pollfd p{c.fd, POLLIN, 0};
    // A zero timeout only peeks: a readable socket means the refusal or the close has arrived.
    if (::poll(&p, 1, 0) > 0) refused = true;
  }
  EXPECT_TRUE(refused);
  // The answer must still reach a client that was sending when it was refused.
  EXPECT_THAT(c.read(10s), StartsWith("HTTP/1.1 413 Payload Too Large\r\n"));
  Sock d(s.port);
  // Only the head is sent, so the declared 200 MiB alone must bring the refusal.
  ASSERT_TRUE(d.send("POST /big HTTP/1.1\r\nContent-Length: 209715200\r\n\r\n"));
  EXPECT_THAT(d.read(10s), StartsWith("HTTP/1.1 413 Payload Too Large\r\n"));
  EXPECT_EQ(s.handled.load(), 0);
}

TEST(WireServer, StopsAtOnceAndBindErrorsAreReported) {
  Served s;
  Sock busy(s.port);
  ASSERT_TRUE(busy.send("GET / HTTP/1.1\r\n"));
  s.server->stop();
  s.server->stop();
  // The half-sent request gets no reply, just the end of its connection.
  EXPECT_EQ(busy.read(10s), "");
  auto again = WireServer::Bind("127.0.0.1", s.port, {}, [](WireRequest&) { return WireReply(); });
  EXPECT_TRUE(again) << "the port is free again";
  // The previous server is still in scope and holds the port, though it was never started, since
  // binding already listens.
  auto clash = WireServer::Bind("127.0.0.1", s.port, {}, [](WireRequest&) { return WireReply(); });
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().text(), "listen tcp 127.0.0.1:" + std::to_string(s.port) + ": address already in use");
}

}  // namespace
}  // namespace xm
