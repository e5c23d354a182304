#include "common/event/publisher/publisher.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/core/env.h"
#include "common/core/text.h"
#include "common/event/rabbitmq/rabbitmq.h"
#include "common/logging/logging.h"
#include "common/service/identity.h"

namespace event::publisher {

namespace {

// How long the publisher waits for the broker to confirm what it sent
// before it gives the messages up as failed.
constexpr auto kConfirmWait = std::chrono::seconds(30);
// The publisher asks for no heartbeats: it notices a peer that went quiet
// through the confirm it waits for, and an idle publisher's connection is
// not closed by the broker for heartbeats it could not send while idle.
const rabbitmq::DialOptions kDial{.heartbeat = std::chrono::seconds(0)};
// A connection unused this long is checked for a close by the broker
// before the next send, so an idle publisher's first message is not sent
// into a connection that is already gone.
constexpr auto kIdleCheck = std::chrono::seconds(1);

// Header names as map keys, made once: publishing runs per event.
const std::string& keyContentType() {
  static const std::string k(kHeaderContentType);
  return k;
}
const std::string& keyRoutingKey() {
  static const std::string k(kHeaderRoutingKey);
  return k;
}
const std::string& keyPublished() {
  static const std::string k(kHeaderPublishedTimestamp);
  return k;
}

// Content type of the message into `out`: the envelope's own when it names
// one (even an empty one), always in its "+json" form.
void setContentType(const ZOLEvent& e, std::string& out) {
  auto it = e.Headers.find(keyContentType());
  if (it == e.Headers.end()) {
    out.assign(kContentType);
    out += "+json";
    return;
  }
  out.assign(it->second);
  if (!out.ends_with("+json")) out += "+json";
}

class pubManager final : public MultiPublisher {
 public:
  void AddPublisher(const std::string& name, PublisherPtr p) override { publishers_[name] = std::move(p); }
  PublisherPtr GetPublisher(const std::string& name) const override {
    auto it = publishers_.find(name);
    return it == publishers_.end() ? nullptr : it->second;
  }
  std::map<std::string, PublisherPtr> Publishers() const override { return publishers_; }
  void RemovePublisher(const std::string& name) override { publishers_.erase(name); }

  core::Result<void> Publish(ZOLEvent* e) override {
    core::Error last;
    for (auto& [name, p] : publishers_) {
      if (!p) continue;
      auto r = p->Publish(e);
      if (!r) last = r.error();
    }
    if (last) return last;
    return core::Ok();
  }

  void PublishAsync(ZOLEvent* e, const Completion& done) override {
    // One outcome for the envelope once every publisher has given its own.
    struct Joint {
      std::size_t left = 0;
      core::Error last;
      Completion done;
    };
    Publisher* only = nullptr;
    std::size_t count = 0;
    for (auto& entry : publishers_) {
      if (!entry.second) continue;
      only = entry.second.get();
      ++count;
    }
    if (count == 0) {
      done(core::Ok());
      return;
    }
    // A single publisher's outcome is the envelope's: nothing to join.
    if (count == 1) {
      only->PublishAsync(e, done);
      return;
    }
    auto joint = std::make_shared<Joint>();
    joint->done = done;
    joint->left = count;
    for (auto& [name, p] : publishers_) {
      if (!p) continue;
      p->PublishAsync(e, [joint](const core::Result<void>& r) {
        if (!r) joint->last = r.error();
        if (--joint->left != 0) return;
        if (joint->last) {
          joint->done(joint->last);
        } else {
          joint->done(core::Ok());
        }
      });
    }
  }

  core::Result<void> Flush() override {
    core::Error last;
    for (auto& [name, p] : publishers_) {
      if (!p) continue;
      auto r = p->Flush();
      if (!r) last = r.error();
    }
    if (last) return last;
    return core::Ok();
  }

  core::Result<void> Shutdown() override {
    core::Error last;
    for (auto& [name, p] : Publishers()) {
      if (!p) continue;
      auto r = p->Shutdown();
      if (!r) last = r.error();
    }
    if (last) return last;
    return core::Ok();
  }

 private:
  std::map<std::string, PublisherPtr> publishers_;
};

}  // namespace

std::shared_ptr<MultiPublisher> NewMultiPublisher() { return std::make_shared<pubManager>(); }

void StampPublished(ZOLEvent& e) {
  // An envelope published again keeps its header's room.
  std::string& stamp = e.Headers[keyPublished()];
  stamp.clear();
  AppendTimeStampNow(stamp);
}

// --- AMQP

AMQPPublisher::AMQPPublisher(std::string uri, std::string exchange)
    : uri_(std::move(uri)), exchange_(std::move(exchange)), clock_([] { return std::chrono::steady_clock::now(); }) {}

AMQPPublisher::~AMQPPublisher() {
  // Every envelope handed over gets its outcome, even when nobody flushed.
  failInFlight(core::Error::Wrap("the publisher was closed before the broker confirmed", rabbitmq::ErrClosed()));
}

core::Result<std::unique_ptr<AMQPPublisher>> NewAMQP(std::string_view exchange) {
  auto uri = rabbitmq::DefaultURI();
  if (!uri) return uri.error();
  if (uri->empty()) return core::Error::New("missingURI");
  std::unique_ptr<AMQPPublisher> p(new AMQPPublisher(*uri, std::string(exchange)));
  auto conn = rabbitmq::Dial(p->uri_, kDial);
  if (!conn) return conn.error();
  // On any failure below the connection closes as it goes out of scope.
  auto opened = (*conn)->OpenChannel();
  if (!opened) return opened.error();
  // Read here, not once: a program may switch to passive declarations while
  // it runs.
  rabbitmq::ExchangeOptions xo;
  xo.passive = !core::Getenv("KIV_AMQP_EXCHANGE_DECLARE_PASSIVE").empty();
  if (auto d = opened->DeclareExchange(p->exchange_, xo); !d) return d.error();
  if (auto c = opened->SelectConfirms(); !c) return c.error();
  p->channel_ = *opened;
  p->conn_ = std::move(*conn);
  p->lastUse_ = std::chrono::steady_clock::now();
  p->logger_ = logging::New("amqpPublisher");
  return p;
}

void AMQPPublisher::SetClock(Clock clock) {
  std::lock_guard<std::mutex> lk(mutex_);
  clock_ = std::move(clock);
}

std::uint64_t AMQPPublisher::publishCount() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return publishCount_;
}
std::uint64_t AMQPPublisher::errorCount() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return errorCount_;
}
std::uint64_t AMQPPublisher::totalPublishSize() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return totalPublishSize_;
}


core::Result<void> AMQPPublisher::Publish(ZOLEvent* e) {
  std::lock_guard<std::mutex> lk(mutex_);
  std::optional<core::Result<void>> outcome;
  auto attempt = [&]() -> core::Result<void> {
    outcome.reset();
    auto sent = sendReopening(e, [&outcome](const core::Result<void>& r) { outcome = r; }, false);
    if (!sent) return sent;
    (void)collect(1);
    if (!outcome) return core::Error::New("no confirm from the broker");
    return *outcome;
  };
  auto r = attempt();
  // A close seen only while waiting for the confirm: one more try, on a
  // new connection when the reconnect rule allows one.
  if (!r && r.error().Is(rabbitmq::ErrClosed())) r = attempt();
  if (!r) ++errorCount_;
  return r;
}

void AMQPPublisher::PublishAsync(ZOLEvent* e, const Completion& done) {
  std::lock_guard<std::mutex> lk(mutex_);
  auto sent = sendReopening(e, done, true);
  if (!sent) {
    ++errorCount_;
    done(sent);
    return;
  }
  if (inFlight_.size() >= kWindow) (void)collect(kWindow);
}

core::Result<void> AMQPPublisher::Flush() {
  std::lock_guard<std::mutex> lk(mutex_);
  return collect(1);
}

bool AMQPPublisher::mayReconnect() {
  const auto now = clock_();
  if (!reconnectOnError_ || (reconnected_ && now - reconnectLast_ <= reconnectInterval_)) return false;
  reconnectLast_ = now;
  reconnected_ = true;
  return true;
}

core::Result<void> AMQPPublisher::reconnect() {
  // What was in flight on the old connection can no longer be confirmed.
  failInFlight(core::Error::Wrap("the connection was reopened before the broker confirmed", rabbitmq::ErrClosed()));
  // The old connection is closed first so it never lingers beside the new.
  if (conn_) (void)conn_->Close();
  conn_.reset();
  auto conn = rabbitmq::Dial(uri_, kDial);
  if (!conn) return conn.error();
  auto opened = (*conn)->OpenChannel();
  if (!opened) return opened.error();
  if (auto c = opened->SelectConfirms(); !c) return c.error();
  channel_ = *opened;
  conn_ = std::move(*conn);
  lastUse_ = std::chrono::steady_clock::now();
  return core::Ok();
}

core::Result<void> AMQPPublisher::sendReopening(ZOLEvent* e, Completion done, bool countFailure) {
  core::Result<void> usable = core::Ok();
  if (!conn_ || conn_->closed()) {
    usable = core::Error::Wrap("connection is not open", rabbitmq::ErrClosed());
  } else if (inFlight_.empty() && std::chrono::steady_clock::now() - lastUse_ > kIdleCheck) {
    usable = conn_->CheckOpen();
  }
  if (!usable) {
    if (!usable.error().Is(rabbitmq::ErrClosed()) || !mayReconnect()) return usable;
    if (auto again = reconnect(); !again) return again;
  }
  return send(e, std::move(done), countFailure);
}

core::Result<void> AMQPPublisher::send(ZOLEvent* e, Completion done, bool countFailure) {
  if (e == nullptr) return core::Error::New("nil event");
  if (!e->Payload) return core::Error::New("nil payload");
  std::string payloadType = e->Payload->PayloadType();
  if (payloadType != e->Type) {
    return core::Error::New(
        core::Sprintf("payload type does not match event type: %s : %s", payloadType, e->Type));
  }
  StampPublished(*e);
  // The message is made in a record of one confirmed earlier: its texts
  // keep their room, so a steady stream of envelopes allocates nothing here.
  InFlight f = takeSpare();
  auto rk = e->Headers.find(keyRoutingKey());
  if (rk != e->Headers.end() && !rk->second.empty()) {
    f.routingKey.assign(rk->second);
  } else {
    f.routingKey = e->RoutingKey();
  }
  // Read per message: a program may switch it while it runs.
  const char* extended = std::getenv("KIV_AMQP_EXTENDED_HEADERS");
  if (extended != nullptr && std::strcmp(extended, "true") == 0) e->Headers[keyRoutingKey()] = f.routingKey;
  setContentType(*e, f.props.contentType);
  f.body.clear();
  if (auto w = format::AppendCompactEnvelope(f.body, *e, writer_); !w) return w.error();
  if (!conn_) return core::Error::Wrap("connection is not open", rabbitmq::ErrClosed());

  f.props.contentEncoding.assign("utf8");
  f.props.timestamp = static_cast<std::uint64_t>(std::time(nullptr));
  f.props.appID.assign(service::ServiceID());
  if (auto sent = channel_.Publish(exchange_, f.routingKey, f.body, f.props); !sent) {
    spare_.push_back(std::move(f));
    return sent;
  }
  lastUse_ = std::chrono::steady_clock::now();
  f.seq = channel_.lastPublishSeq();
  f.done = std::move(done);
  f.countFailure = countFailure;
  inFlight_.push_back(std::move(f));
  return core::Ok();
}

AMQPPublisher::InFlight AMQPPublisher::takeSpare() {
  if (spare_.empty()) return InFlight{};
  InFlight f = std::move(spare_.back());
  spare_.pop_back();
  return f;
}

core::Result<void> AMQPPublisher::resendInFlight() {
  std::deque<InFlight> pending;
  pending.swap(inFlight_);
  auto reopened = reconnect();
  for (std::size_t i = 0; reopened && i < pending.size(); ++i) {
    InFlight& f = pending[i];
    reopened = channel_.Publish(exchange_, f.routingKey, f.body, f.props);
    if (!reopened) break;
    f.seq = channel_.lastPublishSeq();
    inFlight_.push_back(std::move(f));
    pending[i].done = nullptr;
  }
  if (!reopened) {
    // Nothing more goes out on this connection: every message not yet
    // confirmed fails, those sent again included.
    for (InFlight& f : pending) {
      if (f.done) inFlight_.push_back(std::move(f));
    }
    failInFlight(reopened.error());
    return reopened;
  }
  lastUse_ = std::chrono::steady_clock::now();
  return core::Ok();
}

void AMQPPublisher::complete(InFlight& f, const core::Result<void>& outcome) {
  if (outcome) {
    ++publishCount_;
    totalPublishSize_ += f.body.size();
  } else if (f.countFailure) {
    ++errorCount_;
  }
  if (f.done) f.done(outcome);
  f.done = nullptr;
  // Kept for a later message, up to a window's worth.
  if (spare_.size() < kWindow) spare_.push_back(std::move(f));
}

void AMQPPublisher::failInFlight(const core::Error& err) {
  while (!inFlight_.empty()) {
    InFlight f = std::move(inFlight_.front());
    inFlight_.pop_front();
    complete(f, err);
  }
}

core::Result<void> AMQPPublisher::collect(std::size_t room) {
  static const core::Error kRefused = core::Error::New("the broker refused the message (nack)");
  while (inFlight_.size() >= room && !inFlight_.empty()) {
    core::Result<void> read = core::Ok();
    confirms_.clear();
    if (!conn_ || conn_->closed()) {
      read = core::Error::Wrap("connection is not open", rabbitmq::ErrClosed());
    } else {
      read = channel_.ReadConfirms(std::chrono::duration_cast<std::chrono::milliseconds>(kConfirmWait), confirms_);
    }
    // Confirms read before a close still count: the broker has taken those
    // messages, and sending them again would deliver them twice.
    if (!confirms_.empty()) lastUse_ = std::chrono::steady_clock::now();
    for (const rabbitmq::Confirm& c : confirms_) {
      const core::Result<void> outcome = c.ack ? core::Result<void>(core::Ok()) : core::Result<void>(kRefused);
      if (c.multiple) {
        while (!inFlight_.empty() && inFlight_.front().seq <= c.tag) {
          InFlight f = std::move(inFlight_.front());
          inFlight_.pop_front();
          complete(f, outcome);
        }
        continue;
      }
      for (auto it = inFlight_.begin(); it != inFlight_.end(); ++it) {
        if (it->seq != c.tag) continue;
        InFlight f = std::move(*it);
        inFlight_.erase(it);
        complete(f, outcome);
        break;
      }
    }
    if (!read) {
      // Nothing left to fail: the next send finds the connection closed.
      if (inFlight_.empty()) return core::Ok();
      if (read.error().Is(rabbitmq::ErrClosed()) && mayReconnect()) {
        if (auto again = resendInFlight(); !again) return again;
        continue;
      }
      failInFlight(read.error());
      return read;
    }
    if (confirms_.empty()) {
      // A broker that holds back its confirms this long (blocked by an
      // alarm, or gone without a word) gets the messages back as failed;
      // the connection is given up so no late confirm is taken for a new
      // message.
      core::Error err = core::Error::Wrap(
          core::Sprintf("no confirm from the broker within %s", core::FormatDuration(kConfirmWait)),
          rabbitmq::ErrClosed());
      failInFlight(err);
      conn_.reset();
      return err;
    }
  }
  return core::Ok();
}

core::Result<void> AMQPPublisher::Shutdown() {
  if (!conn_) {
    failInFlight(core::Error::Wrap("connection is not open", rabbitmq::ErrClosed()));
    return core::Ok();
  }
  auto flushed = collect(1);
  if (!conn_) return flushed;
  auto r = conn_->Close();
  conn_.reset();
  if (!r) {
    if (logger_) logger_->DebugX("connCloseError", {{"error", r.error().text()}});
    return r;
  }
  return flushed;
}

// --- writer

std::shared_ptr<WriterPublisher> NewWriterPublisher(std::ostream& writer, const format::EventFormatter& formatter) {
  return std::make_shared<WriterPublisher>(writer, formatter);
}

core::Result<void> WriterPublisher::Publish(ZOLEvent* e) {
  if (e == nullptr) return core::Error::New("nil event");
  StampPublished(*e);
  std::string text = formatter_.Format(*e);
  const std::size_t size = text.size();
  text += '\n';
  errno = 0;
  writer_.write(text.data(), static_cast<std::streamsize>(text.size()));
  writer_.flush();
  if (!writer_) {
    int err = errno;
    writer_.clear();
    ++errorCount_;
    return err != 0 ? core::OSError("write", "", err) : core::Error::New("write: stream error");
  }
  ++publishCount_;
  totalPublishSize_ += size;
  return core::Ok();
}

}  // namespace event::publisher
