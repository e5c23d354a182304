#include "common/event/consumer/consumer.h"

#include <chrono>
#include <cstdlib>
#include <random>

#include "common/core/json.h"
#include "common/core/env.h"
#include "common/core/text.h"
#include "common/core/valuestream.h"
#include "common/event/parse/check.h"
#include "common/event/parse/parse.h"
#include "common/event/rabbitmq/rabbitmq.h"
#include "common/logging/logging.h"
#include "common/service/identity.h"

namespace event::consumer {

namespace {

// How long one wait for a delivery lasts; bounds how late a stop request
// from another thread is seen.
constexpr std::chrono::milliseconds kPoll{100};
// How long Shutdown waits for a running receive loop to answer.
constexpr std::chrono::seconds kStopWait{30};

// The consumer number: a random multiple of 10000 at program start, raised
// by one for every consumer made.
std::atomic<std::int64_t>& consumerID() {
  static std::atomic<std::int64_t> id([] {
    std::random_device rd;
    std::uniform_int_distribution<std::int64_t> d(0, 9999);
    return d(rd) * 10000;
  }());
  return id;
}

core::Error failed(std::string_view what, const core::Error& cause) {
  return core::Error::Wrap(std::string(what) + cause.text(), cause);
}

}  // namespace

// --- AMQP consumer

core::Result<std::unique_ptr<AMQPConsumer>> NewAMQP(std::string_view exchange, std::string_view queue,
                                                    std::string_view bindingKey, std::string_view tag) {
  auto uri = rabbitmq::DefaultURI();
  if (!uri) return uri.error();
  std::unique_ptr<AMQPConsumer> c(new AMQPConsumer());
  c->id_ = ++consumerID();
  c->tag_ = tag.empty() ? core::Sprintf("%s-%09d", service::BaseExecutable(), c->id_) : std::string(tag);
  const std::string masked = rabbitmq::MaskURI(*uri);
  logging::Default().Debug("connecting", masked, c->id_);
  auto conn = rabbitmq::Dial(*uri);
  if (!conn) return conn.error();
  c->conn_ = std::move(*conn);
  // From here a failure closes the connection as the consumer goes; no
  // consumer is registered yet, so nothing needs cancelling.
  logging::Default().Debug("channelSetup", masked, 0);
  auto opened = c->conn_->OpenChannel();
  if (!opened) return failed("channel setup failed: ", opened.error());
  c->channel_ = *opened;

  if (auto q = c->channel_.Qos(0, true); !q) return failed("channel Qos setup failed: ", q.error());

  const std::string ex(exchange);
  rabbitmq::ExchangeOptions xo;
  xo.internal = ex == "amq.rabbitmq.log" || ex == "amq.rabbitmq.trace";
  // Read here, not once: a program may switch to passive declarations while
  // it runs.
  xo.passive = !core::Getenv("KIV_AMQP_EXCHANGE_DECLARE_PASSIVE").empty();
  logging::Default().Debug(xo.passive ? "exchangeDeclarePassive" : "exchangeDeclare", ex);
  if (auto d = c->channel_.DeclareExchange(ex, xo); !d) return failed("exchange setup failed: ", d.error());

  c->queue_ = queue.empty() ? ex + "." + service::BaseExecutable() + "." + NewUUID() : std::string(queue);
  logging::Default().Debug("queueDeclare", c->queue_);
  auto q = c->channel_.DeclareQueue(c->queue_);
  if (!q) return core::Error::Wrap(core::Sprintf("queue setup failed: [%v]", q.error().text()), q.error());
  c->queue_ = q->name;
  c->queueMessages_ = q->messages;
  c->queueConsumers_ = q->consumers;

  auto bound = c->Bind(exchange, bindingKey);
  if (!bound) return failed("queue binding failed: ", bound.error());
  return c;
}

AMQPConsumer::~AMQPConsumer() = default;

core::Result<void> AMQPConsumer::Bind(std::string_view exchange, std::string_view key) {
  logging::Default().Debug("queueBind", exchange, queue_, key);
  if (!conn_) return core::Error::Wrap("connection is not open", rabbitmq::ErrClosed());
  return channel_.Bind(queue_, exchange, key);
}

core::Error AMQPConsumer::LostConnection() const {
  std::lock_guard<std::mutex> lk(mu_);
  return lost_;
}

Metrics AMQPConsumer::GetMetrics() const {
  std::lock_guard<std::mutex> lk(mu_);
  return metrics_;
}

core::Result<void> AMQPConsumer::stopConsuming() {
  core::Error first;
  if (conn_ && !conn_->closed()) {
    if (auto c = channel_.Cancel(tag_); !c) first = failed("consumer cancel failed: ", c.error());
  }
  // The connection is closed even after a failed cancel, so nothing of the
  // consumer stays behind on the broker.
  if (conn_) {
    auto closed = conn_->Close();
    if (!closed && !first) first = failed("amqp connection close error: ", closed.error());
  }
  if (first) return first;
  logging::Default().Debug("consumerShutdown", id_);
  return core::Ok();
}

void AMQPConsumer::finishStop(const core::Result<void>& r) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    shutDown_ = true;
    stopDone_ = true;
    stopResult_ = r.error();
  }
  cv_.notify_all();
}

core::Result<void> AMQPConsumer::Shutdown() {
  std::unique_lock<std::mutex> lk(mu_);
  if (receiving_) {
    // The receive loop owns the connection: ask it and wait for its answer.
    stopRequested_ = true;
    stop_.store(true);
    if (!cv_.wait_for(lk, kStopWait, [&] { return stopDone_; })) {
      return core::Error::New("consumer cancel failed: the receive loop did not stop");
    }
    if (stopResult_) return stopResult_;
    return core::Ok();
  }
  if (shutDown_) return core::Ok();
  // Nobody receives: this thread owns the connection now.
  shutDown_ = true;
  lk.unlock();
  return stopConsuming();
}

namespace {

// Hands `v` to the receiver, giving up when a stop is asked for or the
// channel is closed; false then.
template <typename T>
bool sendUnlessStopped(const core::Chan<T>& ch, const T& v, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    if (ch.SendFor(v, kPoll)) return true;
    if (ch.closed()) return false;
  }
  return false;
}

// How a receive loop hands its messages on: each one alone.
template <typename T>
struct Singles {
  core::Chan<T> ch;
  const std::atomic<bool>& stop;
  bool Give(T v) { return sendUnlessStopped(ch, v, stop); }
  bool Flush() { return true; }
  bool holding() const { return false; }
};

// Or gathered: a batch goes when it is full or Flush is called.
template <typename T>
struct Batches {
  core::Chan<Batch<T>> ch;
  const std::atomic<bool>& stop;
  Batch<T> held;
  bool Give(T v) {
    if (!held) {
      held = std::make_shared<std::vector<T>>();
      held->reserve(kBatchMost);
    }
    held->push_back(std::move(v));
    return held->size() < kBatchMost || Flush();
  }
  bool Flush() {
    if (!held) return true;
    Batch<T> b = std::move(held);
    held.reset();
    return sendUnlessStopped(ch, b, stop);
  }
  bool holding() const { return held != nullptr; }
};

// A message made into what the receiver takes (nothing: dropped), then
// handed on.
template <typename Out, typename Make>
struct Handover {
  Out out;
  Make make;
  // False when the receiver is gone or a stop was asked for.
  bool Take(std::string body, const std::string& routingKey) {
    auto v = make(std::move(body), routingKey);
    return !v || out.Give(std::move(*v));
  }
  bool Flush() { return out.Flush(); }
  bool holding() const { return out.holding(); }
};

template <typename Out, typename Make>
Handover<Out, Make> handover(Out out, Make make) {
  return Handover<Out, Make>{std::move(out), std::move(make)};
}

}  // namespace

template <typename Handover>
void AMQPConsumer::receiveLoop(bool raw, Handover& out, const core::Chan<std::string>& done) {
  logging::Default().Debug("consumerStart", id_);
  bool ended = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    metrics_.Start = core::Time::Now();
    // Shut down before receiving began: the stream has ended already.
    ended = shutDown_ || !conn_;
    if (!ended) receiving_ = true;
    lost_ = core::Error();
  }
  if (ended) {
    logging::Default().Debug("consumerStop", id_);
    done.Send("");
    return;
  }

  if (auto started = channel_.Consume(queue_, tag_, !ack_); !started) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (raw) ++metrics_.Errors;
      receiving_ = false;
    }
    if (stop_.load()) finishStop(stopConsuming());
    done.Send("queue consume failed: " + started.error().text());
    return;
  }

  for (;;) {
    if (stop_.load()) {
      finishStop(stopConsuming());
      break;
    }
    // With a batch begun, only what has arrived already is taken into it;
    // it goes over once nothing more has (not as soon as the library's
    // buffer runs dry: the socket mostly holds more by then, and each
    // hand-off wakes the receiver, which takes a processor from this loop).
    auto next = channel_.Receive(out.holding() ? std::chrono::milliseconds(0) : kPoll);
    if (!next) {
      // Cancelled by the broker, or the connection went away: only the
      // latter is a failure of the source.
      if (next.error().Is(rabbitmq::ErrClosed())) {
        std::lock_guard<std::mutex> lk(mu_);
        lost_ = next.error();
      }
      // What came before the end is the receiver's.
      (void)out.Flush();
      break;
    }
    bool going = true;
    if (!*next) {
      going = out.Flush();
    } else {
      rabbitmq::Delivery& d = **next;
      if (ack_) {
        if (auto a = channel_.Ack(d.deliveryTag); !a) logging::Default().Debug("ackFailed", a.error().text());
      }
      {
        std::lock_guard<std::mutex> lk(mu_);
        ++metrics_.Count;
        metrics_.Bytes += static_cast<std::int64_t>(d.body.size());
      }
      going = out.Take(std::move(d.body), d.routingKey);
    }
    if (!going) {
      if (stop_.load()) continue;  // answered at the top of the loop
      break;                       // the caller closed its channel
    }
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    receiving_ = false;
  }
  // A stop asked for while the loop was ending by itself still gets its
  // answer, with the connection closed.
  {
    std::unique_lock<std::mutex> lk(mu_);
    if (stopRequested_ && !stopDone_) {
      lk.unlock();
      finishStop(stopConsuming());
    }
  }
  logging::Default().Debug("consumerStop", id_);
  done.Send("");
}

std::optional<ZOLEvent> AMQPConsumer::checkedEvent(const std::string& body, const std::string& routingKey) {
  auto e = parse::Event(body);
  if (!e) {
    { std::lock_guard<std::mutex> lk(mu_); ++metrics_.Errors; }
    logging::Default().Debug("parseFailed", e.error().text());
    return std::nullopt;
  }
  if (core::Getenv("KIV_AMQP_EXTENDED_HEADERS") == "true") {
    auto it = e->Headers.find(std::string(kHeaderRoutingKey));
    if (it == e->Headers.end() || it->second.empty()) e->Headers[std::string(kHeaderRoutingKey)] = routingKey;
  }
  auto valid = e->Validate();
  if (!valid) {
    { std::lock_guard<std::mutex> lk(mu_); ++metrics_.Errors; }
    logging::Default().Debug("validateFailed", valid.error().text());
    return std::nullopt;
  }
  return std::move(*e);
}

std::optional<Printable> AMQPConsumer::printable(const std::string& body, const std::string& routingKey) {
  Printable p;
  const bool extended = core::Getenv("KIV_AMQP_EXTENDED_HEADERS") == "true";
  if (parse::PlainEventText(body, extended ? &routingKey : nullptr, p.text)) return p;
  auto e = checkedEvent(body, routingKey);
  if (!e) return std::nullopt;
  p.event = std::move(*e);
  return p;
}

namespace {

std::optional<std::string> rawBody(std::string body, const std::string&) { return body; }

}  // namespace

void AMQPConsumer::Receive(core::Chan<ZOLEvent> events, core::Chan<std::string> done) {
  auto out = handover(Singles<ZOLEvent>{events, stop_},
                      [this](std::string body, const std::string& rk) { return checkedEvent(body, rk); });
  receiveLoop(false, out, done);
}

void AMQPConsumer::ReceiveRaw(core::Chan<std::string> raw, core::Chan<std::string> done) {
  auto out = handover(Singles<std::string>{raw, stop_}, rawBody);
  receiveLoop(true, out, done);
}

void AMQPConsumer::ReceiveBatches(core::Chan<Batch<ZOLEvent>> events, core::Chan<std::string> done) {
  auto out = handover(Batches<ZOLEvent>{events, stop_, nullptr},
                      [this](std::string body, const std::string& rk) { return checkedEvent(body, rk); });
  receiveLoop(false, out, done);
}

void AMQPConsumer::ReceivePrintableBatches(core::Chan<Batch<Printable>> out, core::Chan<std::string> done) {
  auto h = handover(Batches<Printable>{out, stop_, nullptr},
                    [this](std::string body, const std::string& rk) { return printable(body, rk); });
  receiveLoop(false, h, done);
}

void AMQPConsumer::ReceiveRawBatches(core::Chan<Batch<std::string>> raw, core::Chan<std::string> done) {
  auto out = handover(Batches<std::string>{raw, stop_, nullptr}, rawBody);
  receiveLoop(true, out, done);
}

// --- reader consumer

Metrics ReaderConsumer::GetMetrics() const {
  std::lock_guard<std::mutex> lk(mu_);
  return metrics_;
}

template <typename Deliver>
void ReaderConsumer::readLoop(Deliver deliver, const core::Chan<std::string>& done) {
  std::string readError;
  core::IstreamSource source(r_);
  core::ValueStream values(source, limits_);
  for (;;) {
    auto value = values.Read();
    if (!value) {
      if (!value.error().Is(core::ErrEndOfInput())) readError = "jsonReadError: " + value.error().text();
      break;
    }
    auto bytes = core::JsonText(*value);
    if (!bytes) {
      readError = "jsonMarshalError: " + bytes.error().text();
      break;
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++metrics_.Count;
      metrics_.Bytes += static_cast<std::int64_t>(bytes->size());
    }
    if (!deliver(std::move(*bytes))) break;
  }
  if (!readError.empty()) {
    logging::Default().Debug("eventReadError", readError);
    // Malformed input is not the end of the stream: say so.
    done.Send(readError);
    return;
  }
  done.Send("");
}

std::optional<ZOLEvent> ReaderConsumer::parsedEvent(const std::string& bytes) {
  auto e = parse::Event(bytes);
  if (!e) {
    logging::Default().Debug("invalidEvent", bytes, e.error().text());
    return std::nullopt;
  }
  return std::move(*e);
}

void ReaderConsumer::Receive(core::Chan<ZOLEvent> events, core::Chan<std::string> done) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    metrics_.Start = core::Time::Now();
  }
  readLoop(
      [&](std::string bytes) {
        auto e = parsedEvent(bytes);
        return !e || events.Send(std::move(*e));
      },
      done);
}

void ReaderConsumer::ReceiveRaw(core::Chan<std::string> raw, core::Chan<std::string> done) {
  readLoop([&](std::string bytes) { return raw.Send(std::move(bytes)); }, done);
}

namespace {

template <typename T>
Batch<T> batchOf(T v) {
  auto b = std::make_shared<std::vector<T>>();
  b->push_back(std::move(v));
  return b;
}

}  // namespace

void ReaderConsumer::ReceiveBatches(core::Chan<Batch<ZOLEvent>> events, core::Chan<std::string> done) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    metrics_.Start = core::Time::Now();
  }
  readLoop(
      [&](std::string bytes) {
        auto e = parsedEvent(bytes);
        return !e || events.Send(batchOf(std::move(*e)));
      },
      done);
}

void ReaderConsumer::ReceivePrintableBatches(core::Chan<Batch<Printable>> out, core::Chan<std::string> done) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    metrics_.Start = core::Time::Now();
  }
  readLoop(
      [&](std::string bytes) {
        Printable p;
        if (parse::PlainEventText(bytes, nullptr, p.text)) {
          return out.Send(batchOf(std::move(p)));
        }
        auto e = parsedEvent(bytes);
        if (!e) return true;
        p.event = std::move(*e);
        return out.Send(batchOf(std::move(p)));
      },
      done);
}

void ReaderConsumer::ReceiveRawBatches(core::Chan<Batch<std::string>> raw, core::Chan<std::string> done) {
  readLoop([&](std::string bytes) { return raw.Send(batchOf(std::move(bytes))); }, done);
}

}  // namespace event::consumer
