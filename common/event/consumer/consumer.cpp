#include "common/event/consumer/consumer.h"

#include <amqp.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <random>

#include <nlohmann/json.hpp>

#include "common/core/json.h"
#include "common/core/env.h"
#include "common/core/text.h"
#include "common/event/parse/parse.h"
#include "common/event/rabbitmq/rabbitmq.h"
#include "common/logging/logging.h"
#include "common/service/identity.h"

namespace event::consumer {

namespace {

constexpr amqp_channel_t kChannel = 1;
// How long one wait for a delivery lasts; bounds how late a stop request
// from another thread is seen.
constexpr std::chrono::milliseconds kPoll{100};
// How long Shutdown waits for a running receive loop to answer.
constexpr std::chrono::seconds kStopWait{30};

amqp_bytes_t bytesOf(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }

std::string textOf(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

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

logging::Logger& logger() { return logging::Default(); }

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
  logger().Debug("connecting", masked, c->id_);
  auto conn = rabbitmq::Dial(*uri);
  if (!conn) return conn.error();
  c->conn_ = std::move(*conn);
  // From here a failure closes the connection as the consumer goes; no
  // consumer is registered yet, so nothing needs cancelling.
  amqp_connection_state_t s = c->conn_->state();

  logger().Debug("channelSetup", masked, 0);
  auto opened = c->conn_->OpenChannel(kChannel);
  if (!opened) return failed("channel setup failed: ", opened.error());

  amqp_basic_qos(s, kChannel, 0, 0, 1);
  amqp_rpc_reply_t r = amqp_get_rpc_reply(s);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return failed("channel Qos setup failed: ", c->conn_->ReplyError(r));

  const std::string ex(exchange);
  const bool internal = ex == "amq.rabbitmq.log" || ex == "amq.rabbitmq.trace";
  // Read here, not once: a program may switch to passive declarations while
  // it runs.
  const bool passive = !core::Getenv("KIV_AMQP_EXCHANGE_DECLARE_PASSIVE").empty();
  logger().Debug(passive ? "exchangeDeclarePassive" : "exchangeDeclare", ex);
  amqp_exchange_declare(s, kChannel, bytesOf(ex), amqp_cstring_bytes("topic"), passive ? 1 : 0, 1, 0,
                        internal ? 1 : 0, amqp_empty_table);
  r = amqp_get_rpc_reply(s);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return failed("exchange setup failed: ", c->conn_->ReplyError(r));

  c->queue_ = queue.empty() ? ex + "." + service::BaseExecutable() + "." + NewUUID() : std::string(queue);
  logger().Debug("queueDeclare", c->queue_);
  amqp_queue_declare_ok_t* q = amqp_queue_declare(s, kChannel, bytesOf(c->queue_), 0, 0, 0, 1, amqp_empty_table);
  r = amqp_get_rpc_reply(s);
  if (r.reply_type != AMQP_RESPONSE_NORMAL || q == nullptr) {
    core::Error e = c->conn_->ReplyError(r);
    return core::Error::Wrap(core::Sprintf("queue setup failed: [%v]", e.text()), e);
  }
  c->queue_ = textOf(q->queue);
  c->queueMessages_ = q->message_count;
  c->queueConsumers_ = q->consumer_count;

  auto bound = c->Bind(exchange, bindingKey);
  if (!bound) return failed("queue binding failed: ", bound.error());
  return c;
}

AMQPConsumer::~AMQPConsumer() = default;

core::Result<void> AMQPConsumer::Bind(std::string_view exchange, std::string_view key) {
  logger().Debug("queueBind", exchange, queue_, key);
  if (!conn_) return core::Error::Wrap("connection is not open", rabbitmq::ErrClosed());
  const std::string ex(exchange), k(key);
  amqp_queue_bind(conn_->state(), kChannel, bytesOf(queue_), bytesOf(ex), bytesOf(k), amqp_empty_table);
  amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_->state());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return conn_->ReplyError(r);
  return core::Ok();
}

Metrics AMQPConsumer::GetMetrics() const {
  std::lock_guard<std::mutex> lk(mu_);
  return metrics_;
}

core::Result<void> AMQPConsumer::stopConsuming() {
  core::Error first;
  if (conn_ && !conn_->closed()) {
    amqp_basic_cancel_t m{};
    m.consumer_tag = bytesOf(tag_);
    m.nowait = 1;
    int status = amqp_send_method(conn_->state(), kChannel, AMQP_BASIC_CANCEL_METHOD, &m);
    if (status != AMQP_STATUS_OK) first = failed("consumer cancel failed: ", conn_->StatusError(status));
  }
  // The connection is closed even after a failed cancel, so nothing of the
  // consumer stays behind on the broker.
  if (conn_) {
    auto closed = conn_->Close();
    if (!closed && !first) first = failed("amqp connection close error: ", closed.error());
  }
  if (first) return first;
  logger().Debug("consumerShutdown", id_);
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

template <typename Deliver>
void AMQPConsumer::receiveLoop(bool raw, Deliver deliver, const core::Chan<std::string>& done) {
  logger().Debug("consumerStart", id_);
  bool ended = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    metrics_.Start = core::Time::Now();
    // Shut down before receiving began: the stream has ended already.
    ended = shutDown_ || !conn_;
    if (!ended) receiving_ = true;
  }
  if (ended) {
    logger().Debug("consumerStop", id_);
    done.Send("");
    return;
  }

  amqp_connection_state_t s = conn_->state();
  amqp_basic_consume(s, kChannel, bytesOf(queue_), bytesOf(tag_), 0, ack_ ? 0 : 1, 0, amqp_empty_table);
  amqp_rpc_reply_t r = amqp_get_rpc_reply(s);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    core::Error e = conn_->ReplyError(r);
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (raw) ++metrics_.Errors;
      receiving_ = false;
    }
    if (stop_.load()) finishStop(stopConsuming());
    done.Send("queue consume failed: " + e.text());
    return;
  }

  for (;;) {
    if (stop_.load()) {
      finishStop(stopConsuming());
      break;
    }
    amqp_maybe_release_buffers(s);
    amqp_envelope_t env;
    timeval tv{0, static_cast<suseconds_t>(std::chrono::microseconds(kPoll).count())};
    amqp_rpc_reply_t res = amqp_consume_message(s, &env, &tv, 0);
    if (res.reply_type == AMQP_RESPONSE_NORMAL) {
      if (ack_) {
        int st = amqp_basic_ack(s, kChannel, env.delivery_tag, 0);
        if (st != AMQP_STATUS_OK) logger().Debug("ackFailed", std::string(amqp_error_string2(st)));
      }
      std::string body = textOf(env.message.body);
      std::string routingKey = textOf(env.routing_key);
      amqp_destroy_envelope(&env);
      {
        std::lock_guard<std::mutex> lk(mu_);
        ++metrics_.Count;
        metrics_.Bytes += static_cast<std::int64_t>(body.size());
      }
      if (!deliver(std::move(body), routingKey)) {
        if (stop_.load()) continue;  // answered at the top of the loop
        break;                       // the caller closed its channel
      }
      continue;
    }
    if (res.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && res.library_error == AMQP_STATUS_TIMEOUT) continue;
    if (res.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && res.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
      // Something other than a delivery: a broker cancel or a close ends
      // the stream; anything else is passed over.
      amqp_frame_t frame;
      if (amqp_simple_wait_frame_noblock(s, &frame, &tv) != AMQP_STATUS_OK) continue;
      if (frame.frame_type != AMQP_FRAME_METHOD) continue;
      const amqp_method_number_t id = frame.payload.method.id;
      if (id == AMQP_BASIC_CANCEL_METHOD) break;
      if (id == AMQP_CHANNEL_CLOSE_METHOD || id == AMQP_CONNECTION_CLOSE_METHOD) {
        amqp_rpc_reply_t closing{};
        closing.reply_type = AMQP_RESPONSE_SERVER_EXCEPTION;
        closing.reply = frame.payload.method;
        (void)conn_->ReplyError(closing);
        break;
      }
      continue;
    }
    // The connection went away.
    (void)conn_->ReplyError(res);
    break;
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
  logger().Debug("consumerStop", id_);
  done.Send("");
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

}  // namespace

void AMQPConsumer::Receive(core::Chan<ZOLEvent> events, core::Chan<std::string> done) {
  receiveLoop(
      false,
      [&](std::string body, const std::string& routingKey) {
        auto e = parse::Event(body);
        if (!e) {
          { std::lock_guard<std::mutex> lk(mu_); ++metrics_.Errors; }
          logger().Debug("parseFailed", e.error().text());
          return true;
        }
        if (core::Getenv("KIV_AMQP_EXTENDED_HEADERS") == "true") {
          auto it = e->Headers.find(std::string(kHeaderRoutingKey));
          if (it == e->Headers.end() || it->second.empty()) e->Headers[std::string(kHeaderRoutingKey)] = routingKey;
        }
        auto valid = e->Validate();
        if (!valid) {
          { std::lock_guard<std::mutex> lk(mu_); ++metrics_.Errors; }
          logger().Debug("validateFailed", valid.error().text());
          return true;
        }
        return sendUnlessStopped(events, *e, stop_);
      },
      done);
}

void AMQPConsumer::ReceiveRaw(core::Chan<std::string> raw, core::Chan<std::string> done) {
  receiveLoop(
      true, [&](std::string body, const std::string&) { return sendUnlessStopped(raw, body, stop_); }, done);
}

// --- reader consumer

namespace {

// Reads the text of the next complete JSON value from the stream: 1 read,
// 0 end of stream, -1 malformed (the reason in *err).
int nextValueText(std::istream& in, std::string& out, std::string* err) {
  out.clear();
  int c = in.peek();
  while (c != EOF && std::isspace(c)) {
    in.get();
    c = in.peek();
  }
  if (c == EOF) return 0;
  if (c == '{' || c == '[' || c == '"') {
    int depth = 0;
    bool inString = false, escaped = false;
    while ((c = in.get()) != EOF) {
      out += static_cast<char>(c);
      if (inString) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          inString = false;
          if (depth == 0) return 1;
        }
        continue;
      }
      if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth <= 0) return 1;
      }
    }
    *err = "unexpected EOF";
    return -1;
  }
  while ((c = in.peek()) != EOF && !std::isspace(c) && c != '{' && c != '[' && c != '"' && c != '}' && c != ']' &&
         c != ',' && c != ':') {
    out += static_cast<char>(in.get());
  }
  if (out.empty()) {
    out += static_cast<char>(in.get());
  }
  return 1;
}

// Every number held as a double, as the wire form of the stream has it.
void numbersToDouble(nlohmann::json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& child : v) numbersToDouble(child);
  }
}

}  // namespace

Metrics ReaderConsumer::GetMetrics() const {
  std::lock_guard<std::mutex> lk(mu_);
  return metrics_;
}

template <typename Deliver>
void ReaderConsumer::readLoop(Deliver deliver, const core::Chan<std::string>& done) {
  std::string readError;
  std::string text;
  for (;;) {
    std::string why;
    int got = nextValueText(r_, text, &why);
    if (got == 0) break;
    if (got < 0) {
      readError = "jsonReadError: " + why;
      break;
    }
    nlohmann::json value;
    try {
      value = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      readError = std::string("jsonReadError: ") + e.what();
      break;
    }
    numbersToDouble(value);
    auto bytes = core::JsonText(value);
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
    logger().Debug("eventReadError", readError);
    // Malformed input is not the end of the stream: say so.
    done.Send(readError);
    return;
  }
  done.Send("");
}

void ReaderConsumer::Receive(core::Chan<ZOLEvent> events, core::Chan<std::string> done) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    metrics_.Start = core::Time::Now();
  }
  readLoop(
      [&](std::string bytes) {
        auto e = parse::Event(bytes);
        if (!e) {
          logger().Debug("invalidEvent", bytes, e.error().text());
          return true;
        }
        return events.Send(std::move(*e));
      },
      done);
}

void ReaderConsumer::ReceiveRaw(core::Chan<std::string> raw, core::Chan<std::string> done) {
  readLoop([&](std::string bytes) { return raw.Send(std::move(bytes)); }, done);
}

}  // namespace event::consumer
