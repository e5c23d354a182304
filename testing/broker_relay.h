// A TCP relay on loopback in front of the test broker that closes the
// connections through it the way the broker does when an operator closes
// them, at once and without the broker's command-line tool (which takes
// seconds to start on a busy machine).
#pragma once

#include <memory>
#include <string>

namespace ztest::broker {

class ClosingRelay {
 public:
  // Relays every connection made to port() to the broker at
  // 127.0.0.1:brokerPort; port() is 0 when the relay could not listen.
  explicit ClosingRelay(int brokerPort);
  ~ClosingRelay();
  ClosingRelay(const ClosingRelay&) = delete;
  ClosingRelay& operator=(const ClosingRelay&) = delete;

  int port() const;
  // How many consumers the broker has confirmed through the relay: a test
  // closes a consumer's connection once it consumes.
  int ConsumersStarted() const;
  // How many publisher confirms (basic.ack) the broker has sent through the
  // relay: a test closes a publisher's connection once what it sent is
  // confirmed, so no confirm is lost with the connection.
  int Confirms() const;
  // Closes every open connection through the relay as the broker would: a
  // connection.close (320 CONNECTION_FORCED) goes to the client after the
  // last whole frame, the broker's side is dropped, and whatever the client
  // sends after is read and discarded until it closes its end. When it
  // returns, the close is in each client's socket. Returns how many
  // connections it closed.
  int CloseAll();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ztest::broker
