// Delivering incoming events to a program one at a time, from a queue bound
// to a topic exchange on the broker (AMQPConsumer) or from a stream of
// concatenated JSON events such as standard input (ReaderConsumer).
//
// Receive and ReceiveRaw run on a thread of the caller's choosing and return
// when the source has ended; they deliver on channels, so the caller selects
// on the message channel and the done channel:
//
//   core::Chan<event::ZOLEvent> events(0);
//   core::Chan<std::string> done(1);
//   std::thread t([&] { c->Receive(events, done); });
//   ... core::Select(core::OnRecv(events, &ev), core::OnRecv(done, &end)) ...
//   c->Shutdown();  // from any thread; Receive then ends
//   t.join();
//
// The done channel gets one text at the end: empty for a normal end, an
// error text otherwise. A done channel with a buffer of one lets Receive end
// even when nobody reads it any more.
//
// ReceiveBatches and ReceiveRawBatches deliver the same messages in batches:
// what has arrived already goes over in one hand-off (up to kBatchMost), and
// a batch leaves as soon as nothing more is waiting, so a quiet stream is
// not held back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/channel.h"
#include "common/core/result.h"
#include "common/core/timefmt.h"
#include "common/core/valuestream.h"
#include "common/event/event.h"

#include "common/event/rabbitmq/rabbitmq.h"

namespace event::consumer {

// Messages handed over together, in the order they came. Shared so that a
// hand-off that has to wait for room can be tried again without a copy.
template <typename T>
using Batch = std::shared_ptr<std::vector<T>>;

// The most messages in one batch.
inline constexpr std::size_t kBatchMost = 64;

// A message as a printer takes it: the envelope's compact JSON text when it
// could be made straight from the body (parse::PlainEventText), else the
// envelope, which the printer writes itself.
struct Printable {
  std::string text;
  std::optional<ZOLEvent> event;
};

// Counters of a consumer.
struct Metrics {
  std::int64_t Count = 0;   // messages taken from the source
  std::int64_t Bytes = 0;   // their body bytes
  core::Time Start;         // when receiving began
  std::int64_t Errors = 0;  // messages that failed to parse or check, failed starts
};

class Consumer {
 public:
  virtual ~Consumer() = default;
  // A copy of the counters; safe while receiving runs on another thread.
  virtual Metrics GetMetrics() const = 0;
  // Delivers parsed envelopes on `events` until the source ends, then one
  // text on `done`.
  virtual void Receive(core::Chan<ZOLEvent> events, core::Chan<std::string> done) = 0;
  // The same with the raw bytes of each message.
  virtual void ReceiveRaw(core::Chan<std::string> raw, core::Chan<std::string> done) = 0;
  // Receive and ReceiveRaw in batches.
  virtual void ReceiveBatches(core::Chan<Batch<ZOLEvent>> events, core::Chan<std::string> done) = 0;
  virtual void ReceiveRawBatches(core::Chan<Batch<std::string>> raw, core::Chan<std::string> done) = 0;
  // ReceiveBatches, each envelope as a Printable: the same messages taken
  // and dropped, the same counters.
  virtual void ReceivePrintableBatches(core::Chan<Batch<Printable>> out, core::Chan<std::string> done) = 0;
};

// A queue bound to a topic exchange. Made connected by NewAMQP; consumes
// once (there is no reconnection); its queue is auto-deleted by the broker
// when the consumer goes.
class AMQPConsumer final : public Consumer {
 public:
  ~AMQPConsumer() override;
  AMQPConsumer(const AMQPConsumer&) = delete;
  AMQPConsumer& operator=(const AMQPConsumer&) = delete;

  // Binds the queue to one more exchange or key. Not while receiving.
  core::Result<void> Bind(std::string_view exchange, std::string_view key);

  Metrics GetMetrics() const override;
  // Parsed envelopes that pass Validate; others are counted and dropped.
  void Receive(core::Chan<ZOLEvent> events, core::Chan<std::string> done) override;
  void ReceiveRaw(core::Chan<std::string> raw, core::Chan<std::string> done) override;
  void ReceiveBatches(core::Chan<Batch<ZOLEvent>> events, core::Chan<std::string> done) override;
  void ReceiveRawBatches(core::Chan<Batch<std::string>> raw, core::Chan<std::string> done) override;
  void ReceivePrintableBatches(core::Chan<Batch<Printable>> out, core::Chan<std::string> done) override;

  // Stops consuming and closes the connection; callable from any thread.
  // While Receive runs it is asked to stop and this waits for it (Receive
  // then sends the empty text on done). The connection is closed even when
  // the cancel fails; the first error is returned.
  core::Result<void> Shutdown();

  // Why the last receive's delivery stream ended when its connection or
  // channel went away (closed by the broker or the network, a missed
  // heartbeat); no error after a stop, a cancel by the broker or a receiver
  // that closed its channel. Read it once done has its text.
  core::Error LostConnection() const;

  const std::string& tag() const { return tag_; }
  const std::string& queueName() const { return queue_; }
  std::int64_t id() const { return id_; }

 private:
  friend core::Result<std::unique_ptr<AMQPConsumer>> NewAMQP(std::string_view, std::string_view,
                                                            std::string_view, std::string_view);
  AMQPConsumer() = default;
  template <typename Handover>
  void receiveLoop(bool raw, Handover& out, const core::Chan<std::string>& done);
  // The envelope of a delivery when it parses and passes Validate; counted
  // as an error otherwise.
  std::optional<ZOLEvent> checkedEvent(const std::string& body, const std::string& routingKey);
  std::optional<Printable> printable(const std::string& body, const std::string& routingKey);
  core::Result<void> stopConsuming();  // on the owning thread
  void finishStop(const core::Result<void>& r);

  std::string tag_;
  bool ack_ = false;
  std::unique_ptr<rabbitmq::Connection> conn_;
  rabbitmq::Channel channel_;  // the connection's channel
  std::string queue_;
  std::uint32_t queueMessages_ = 0;
  std::uint32_t queueConsumers_ = 0;
  std::int64_t id_ = 0;

  mutable std::mutex mu_;           // guards what follows and metrics_
  Metrics metrics_;
  bool receiving_ = false;          // a receive loop owns the connection
  bool stopRequested_ = false;      // Shutdown asked the loop to stop
  bool stopDone_ = false;           // the loop has answered
  bool shutDown_ = false;           // cancel and close have run
  core::Error stopResult_;
  core::Error lost_;                // what ended the stream, see LostConnection
  std::condition_variable cv_;
  std::atomic<bool> stop_{false};   // polled by the receive loop
};

// Connects, declares the exchange (topic, durable; passive when
// KIV_AMQP_EXCHANGE_DECLARE_PASSIVE is non-empty), declares the queue (an
// empty name: exchange.<program>.<uuid>), binds it under the key and returns
// the consumer. An empty tag becomes "<program>-<number, 9 digits>".
core::Result<std::unique_ptr<AMQPConsumer>> NewAMQP(std::string_view exchange, std::string_view queue,
                                                    std::string_view bindingKey, std::string_view tag);

// Events read from a stream, one complete JSON value after another (with or
// without white space between them), read by the bounded value reader: a
// value longer than the limit or nested too deep is malformed. Each value is
// written back as compact JSON with sorted members and every number as a
// double; those bytes are the message. Malformed input ends the stream with
// an error text on done.
class ReaderConsumer final : public Consumer {
 public:
  // The stream must outlive the consumer.
  explicit ReaderConsumer(std::istream& r, core::StreamLimits limits = {}) : r_(r), limits_(limits) {}

  Metrics GetMetrics() const override;
  // Envelopes that parse (not checked with Validate); others are dropped.
  void Receive(core::Chan<ZOLEvent> events, core::Chan<std::string> done) override;
  void ReceiveRaw(core::Chan<std::string> raw, core::Chan<std::string> done) override;
  // A stream cannot tell whether more is ready without waiting for it:
  // each batch holds one value.
  void ReceiveBatches(core::Chan<Batch<ZOLEvent>> events, core::Chan<std::string> done) override;
  void ReceiveRawBatches(core::Chan<Batch<std::string>> raw, core::Chan<std::string> done) override;
  void ReceivePrintableBatches(core::Chan<Batch<Printable>> out, core::Chan<std::string> done) override;

 private:
  template <typename Deliver>
  void readLoop(Deliver deliver, const core::Chan<std::string>& done);
  std::optional<ZOLEvent> parsedEvent(const std::string& bytes);

  std::istream& r_;
  core::StreamLimits limits_;
  mutable std::mutex mu_;  // guards metrics_
  Metrics metrics_;
};

}  // namespace event::consumer
