// Sending finished event envelopes to their destinations: a topic exchange
// on the broker (AMQPPublisher), an output stream (WriterPublisher), or any
// other Publisher, and a manager that hands every envelope to all the
// publishers it holds under their names ("console", "http", "amqp", ...).
//
// Every publisher writes into the envelope it is given: it sets the header
// "zol-published-timestamp" (and the AMQP publisher may set "routing-key"),
// so one envelope must not be published by two threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/duration.h"
#include "common/core/result.h"
#include "common/event/event.h"
#include "common/event/format/eventformat.h"
#include "common/event/rabbitmq/rabbitmq.h"

namespace logging {
class Logger;
}


namespace event::publisher {

// The outcome of one envelope handed to PublishAsync.
using Completion = std::function<void(const core::Result<void>&)>;

// The contract of every publisher.
class Publisher {
 public:
  virtual ~Publisher() = default;
  // Sends one envelope (null is refused); no error when it was sent (for
  // the broker: when the broker has taken it).
  virtual core::Result<void> Publish(ZOLEvent* e) = 0;
  // Sends one envelope and calls `done` exactly once with its outcome: at
  // once where the outcome is known at once, otherwise from a later
  // PublishAsync, Flush or Shutdown on the calling thread. The envelope is
  // not used after the call returns. `done` must not call into this
  // publisher.
  virtual void PublishAsync(ZOLEvent* e, const Completion& done) { done(Publish(e)); }
  // Waits until every envelope sent by PublishAsync has its outcome; the
  // error of the last that failed.
  virtual core::Result<void> Flush() { return core::Ok(); }
  // Releases what the publisher holds.
  virtual core::Result<void> Shutdown() = 0;
};

using PublisherPtr = std::shared_ptr<Publisher>;

// A set of named publishers that is itself a publisher.
class MultiPublisher : public Publisher {
 public:
  // Stores the publisher under the name, replacing one of the same name.
  virtual void AddPublisher(const std::string& name, PublisherPtr p) = 0;
  // The publisher stored under the name; null when there is none.
  virtual PublisherPtr GetPublisher(const std::string& name) const = 0;
  // Hands the envelope to every publisher, each whatever the others did;
  // no error when all succeeded, otherwise the error of the last that
  // failed. With no publishers: no error.
  core::Result<void> Publish(ZOLEvent* e) override = 0;
  // The same, with the outcome given once every publisher has its own.
  void PublishAsync(ZOLEvent* e, const Completion& done) override = 0;
  core::Result<void> Flush() override = 0;
  // A new map holding the same entries.
  virtual std::map<std::string, PublisherPtr> Publishers() const = 0;
  // Removes the entry; an absent name is no error.
  virtual void RemovePublisher(const std::string& name) = 0;
  // Shuts every publisher down, each whatever the others did, and returns
  // the error of the last that failed. The entries stay.
  core::Result<void> Shutdown() override = 0;
};

// A manager with no publishers. Used by one thread at a time.
std::shared_ptr<MultiPublisher> NewMultiPublisher();

// One topic exchange on the broker, on a channel in confirm mode: a publish
// is done when the broker has confirmed it; a refusal (nack), a close or a
// lost connection before the confirm fails it. Publish may be called from
// several threads (calls are serialised); Shutdown must not run while a
// publish is under way.
class AMQPPublisher final : public Publisher {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Envelopes PublishAsync keeps in flight before it waits for confirms.
  static constexpr std::size_t kWindow = 256;

  ~AMQPPublisher() override;
  AMQPPublisher(const AMQPPublisher&) = delete;
  AMQPPublisher& operator=(const AMQPPublisher&) = delete;

  // Publishes to the exchange under the envelope's "routing-key" header or
  // its RoutingKey(), and waits for the broker's confirm. A connection the
  // broker has closed is reopened once (with a new channel) and the publish
  // retried, at most once per reconnect interval (15 s); otherwise the
  // closed-connection error (rabbitmq::ErrClosed) is returned.
  core::Result<void> Publish(ZOLEvent* e) override;
  // Sends without waiting for the confirm while fewer than kWindow are in
  // flight, then collects confirms until there is room. Envelopes in flight
  // when the connection closes fail with ErrClosed; the next send reopens
  // it under the rule of Publish.
  void PublishAsync(ZOLEvent* e, const Completion& done) override;
  core::Result<void> Flush() override;
  // Waits for what is in flight, then closes the connection for good.
  core::Result<void> Shutdown() override;

  const std::string& exchange() const { return exchange_; }
  // Counters, for diagnostics.
  std::uint64_t publishCount() const;
  std::uint64_t errorCount() const;
  std::uint64_t totalPublishSize() const;

  // Test seam: the clock that times reconnections.
  void SetClock(Clock clock);

 private:
  friend core::Result<std::unique_ptr<AMQPPublisher>> NewAMQP(std::string_view exchange);
  AMQPPublisher(std::string uri, std::string exchange);
  struct InFlight {
    std::uint64_t seq = 0;
    std::string routingKey;
    std::string body;
    rabbitmq::Properties props;
    Completion done;
    bool countFailure = true;  // false: the caller counts its own failures
  };
  // Sends one envelope; its outcome goes to `done` once confirmed.
  core::Result<void> send(ZOLEvent* e, Completion done, bool countFailure);
  // Sends, reopening a closed connection under the reconnect rule.
  core::Result<void> sendReopening(ZOLEvent* e, Completion done, bool countFailure);
  // Collects confirms until fewer than `room` envelopes are in flight.
  // A connection lost meanwhile is reopened under the reconnect rule and
  // what was in flight sent again; otherwise it fails.
  core::Result<void> collect(std::size_t room);
  // Reopens the connection and sends what was in flight again.
  core::Result<void> resendInFlight();
  // A record for the next message: one that complete() gave back when there
  // is one, so its texts keep their room.
  InFlight takeSpare();
  // Ends every envelope in flight with the error.
  void failInFlight(const core::Error& err);
  void complete(InFlight& f, const core::Result<void>& outcome);
  bool mayReconnect();
  core::Result<void> reconnect();

  std::string uri_;
  std::string exchange_;
  std::unique_ptr<rabbitmq::Connection> conn_;
  rabbitmq::Channel channel_;  // the connection's channel
  std::deque<InFlight> inFlight_;  // in order of sending
  std::vector<rabbitmq::Confirm> confirms_;
  std::vector<InFlight> spare_;  // records of confirmed messages, for reuse
  core::JsonWriter writer_;      // the payload's text, its room kept
  std::chrono::steady_clock::time_point lastUse_{};
  std::uint64_t publishCount_ = 0;
  std::uint64_t errorCount_ = 0;
  std::uint64_t totalPublishSize_ = 0;
  bool reconnectOnError_ = true;
  core::Duration reconnectInterval_ = std::chrono::seconds(15);
  std::chrono::steady_clock::time_point reconnectLast_{};  // zero: never
  bool reconnected_ = false;  // reconnectLast_ holds an attempt
  Clock clock_;
  mutable std::mutex mutex_;  // held for the whole of each Publish
  std::shared_ptr<logging::Logger> logger_;
};

// A publisher for the exchange on the default broker URI. The exchange is
// declared (topic, durable), or only checked when
// KIV_AMQP_EXCHANGE_DECLARE_PASSIVE is non-empty at this call.
core::Result<std::unique_ptr<AMQPPublisher>> NewAMQP(std::string_view exchange);

// Writes each envelope as one line through a formatter. The stream belongs
// to the caller and must outlive the publisher; so must the formatter.
class WriterPublisher final : public Publisher {
 public:
  WriterPublisher(std::ostream& writer, const format::EventFormatter& formatter)
      : writer_(writer), formatter_(formatter) {}

  // Writes the formatted envelope and a line feed in one write.
  core::Result<void> Publish(ZOLEvent* e) override;
  // Does nothing; the stream stays open.
  core::Result<void> Shutdown() override { return core::Ok(); }

  std::uint64_t publishCount() const { return publishCount_; }
  std::uint64_t errorCount() const { return errorCount_; }
  std::uint64_t totalPublishSize() const { return totalPublishSize_; }

 private:
  std::ostream& writer_;
  const format::EventFormatter& formatter_;
  std::uint64_t publishCount_ = 0;
  std::uint64_t errorCount_ = 0;
  std::uint64_t totalPublishSize_ = 0;  // formatted bytes without line ends
};

std::shared_ptr<WriterPublisher> NewWriterPublisher(std::ostream& writer,
                                                    const format::EventFormatter& formatter);

// Sets the header "zol-published-timestamp" to now in the event time-stamp
// layout; every publisher does this before it sends.
void StampPublished(ZOLEvent& e);

}  // namespace event::publisher
