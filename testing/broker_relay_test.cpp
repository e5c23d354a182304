#include "testing/broker_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace ztest::broker {
namespace {

// A descriptor closed with the object.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// Everything readable within a moment, or until `want` bytes came.
std::string ReadUpTo(int fd, std::size_t want) {
  std::string got;
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// A method frame on channel 1 with the class and method given and no
// arguments.
std::string Method(int cls, int method) {
  return std::string("\x01\x00\x01\x00\x00\x00\x04", 7) + static_cast<char>(cls >> 8) + static_cast<char>(cls & 0xff) +
         static_cast<char>(method >> 8) + static_cast<char>(method & 0xff) + "\xce";
}

TEST(ClosingRelay, PassesWholeFramesThenClosesAtAFrameBoundary) {
  // A stand-in for the broker: one connection, frames written by the test.
  Fd listener{::socket(AF_INET, SOCK_STREAM, 0)};
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(listener.fd, 1), 0);
  ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&a), &len), 0);

  ClosingRelay relay(ntohs(a.sin_port));
  ASSERT_NE(relay.port(), 0);
  Fd client{::socket(AF_INET, SOCK_STREAM, 0)};
  sockaddr_in r = Loopback(relay.port());
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&r), sizeof r), 0);
  Fd broker{::accept(listener.fd, nullptr, nullptr)};
  ASSERT_GE(broker.fd, 0);

  // Both ways; a frame is passed on only once whole.
  ASSERT_EQ(::write(client.fd, "AMQP\0\0\x09\x01", 8), 8);
  EXPECT_EQ(ReadUpTo(broker.fd, 8), std::string("AMQP\0\0\x09\x01", 8));
  const std::string consumeOk = Method(60, 21), ack = Method(60, 80), qos = Method(60, 11);
  const std::string sent = consumeOk + ack + ack + qos.substr(0, 5);
  ASSERT_EQ(::write(broker.fd, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  EXPECT_EQ(ReadUpTo(client.fd, consumeOk.size() + 2 * ack.size()), consumeOk + ack + ack);
  EXPECT_TRUE(WaitFor("the consume-ok and the confirms to be counted",
                      [&] { return relay.ConsumersStarted() == 1 && relay.Confirms() == 2; }));

  // The half frame never shows: the close follows the last whole one, and
  // the broker's side is dropped.
  EXPECT_EQ(relay.CloseAll(), 1);
  const std::string close = ReadUpTo(client.fd, 1);
  const std::string text = "CONNECTION_FORCED - closed by the test";
  ASSERT_EQ(close.size(), 7 + 11 + text.size() + 1) << close;
  EXPECT_EQ(close.substr(0, 7), std::string("\x01\x00\x00\x00\x00\x00", 6) + static_cast<char>(close.size() - 8));
  EXPECT_EQ(close.substr(7, 6), std::string("\x00\x0a\x00\x32\x01\x40", 6));  // connection.close, 320
  EXPECT_EQ(close.substr(14, text.size()), text);
  EXPECT_EQ(close.back(), '\xce');
  EXPECT_EQ(ReadUpTo(broker.fd, 1), "") << "the broker's side is closed";

  // What the client sends after is dropped; nothing is left to close.
  ASSERT_EQ(::write(client.fd, qos.data(), qos.size()), static_cast<ssize_t>(qos.size()));
  EXPECT_EQ(relay.CloseAll(), 0);
}

}  // namespace
}  // namespace ztest::broker
