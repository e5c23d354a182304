#include "common/event/publisher/publisher.h"

#include <cerrno>
#include <cstdlib>

#include "common/core/env.h"
#include "common/core/text.h"
#include "common/event/rabbitmq/rabbitmq.h"
#include "common/logging/logging.h"
#include "common/service/identity.h"

namespace event::publisher {

namespace {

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

// Content type of the message: the envelope's own when it names one (even
// an empty one), always in its "+json" form.
std::string contentType(const ZOLEvent& e) {
  static const std::string kDefault = std::string(kContentType) + "+json";
  auto it = e.Headers.find(keyContentType());
  if (it == e.Headers.end()) return kDefault;
  std::string ct = it->second;
  if (!ct.ends_with("+json")) ct += "+json";
  return ct;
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
    if (last) {
      ++errorCount_;
      return last;
    }
    ++successCount_;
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
  std::uint64_t successCount_ = 0;
  std::uint64_t errorCount_ = 0;
};

}  // namespace

std::shared_ptr<MultiPublisher> NewMultiPublisher() { return std::make_shared<pubManager>(); }

void StampPublished(ZOLEvent& e) { e.Headers[keyPublished()] = TimeStampNow(); }

// --- AMQP

AMQPPublisher::AMQPPublisher(std::string uri, std::string exchange)
    : uri_(std::move(uri)), exchange_(std::move(exchange)), clock_([] { return std::chrono::steady_clock::now(); }) {}

AMQPPublisher::~AMQPPublisher() = default;

core::Result<std::unique_ptr<AMQPPublisher>> NewAMQP(std::string_view exchange) {
  auto uri = rabbitmq::DefaultURI();
  if (!uri) return uri.error();
  if (uri->empty()) return core::Error::New("missingURI");
  std::unique_ptr<AMQPPublisher> p(new AMQPPublisher(*uri, std::string(exchange)));
  auto conn = rabbitmq::Dial(p->uri_);
  if (!conn) return conn.error();
  // On any failure below the connection closes as it goes out of scope.
  auto opened = (*conn)->OpenChannel();
  if (!opened) return opened.error();
  // Read here, not once: a program may switch to passive declarations while
  // it runs.
  rabbitmq::ExchangeOptions xo;
  xo.passive = !core::Getenv("KIV_AMQP_EXCHANGE_DECLARE_PASSIVE").empty();
  if (auto d = opened->DeclareExchange(p->exchange_, xo); !d) return d.error();
  p->channel_ = *opened;
  p->conn_ = std::move(*conn);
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
  auto r = publishInternal(e);
  if (r) return r;
  if (!r.error().Is(rabbitmq::ErrClosed())) {
    ++errorCount_;
    return r;
  }
  const auto now = clock_();
  if (!reconnectOnError_ || (reconnected_ && now - reconnectLast_ <= reconnectInterval_)) {
    ++errorCount_;
    return r;
  }
  reconnectLast_ = now;
  reconnected_ = true;
  auto again = reconnect();
  if (!again) {
    ++errorCount_;
    return again;
  }
  r = publishInternal(e);
  if (!r) ++errorCount_;
  return r;
}

core::Result<void> AMQPPublisher::reconnect() {
  // The old connection is closed first so it never lingers beside the new.
  if (conn_) (void)conn_->Close();
  conn_.reset();
  auto conn = rabbitmq::Dial(uri_);
  if (!conn) return conn.error();
  auto opened = (*conn)->OpenChannel();
  if (!opened) return opened.error();
  channel_ = *opened;
  conn_ = std::move(*conn);
  return core::Ok();
}

core::Result<void> AMQPPublisher::publishInternal(ZOLEvent* e) {
  if (e == nullptr) return core::Error::New("nil event");
  if (!e->Payload) return core::Error::New("nil payload");
  std::string payloadType = e->Payload->PayloadType();
  if (payloadType != e->Type) {
    return core::Error::New(
        core::Sprintf("payload type does not match event type: %s : %s", payloadType, e->Type));
  }
  StampPublished(*e);
  auto rk = e->Headers.find(keyRoutingKey());
  const std::string routingKey = rk != e->Headers.end() && !rk->second.empty() ? rk->second : e->RoutingKey();
  if (core::Getenv("KIV_AMQP_EXTENDED_HEADERS") == "true") e->Headers[keyRoutingKey()] = routingKey;
  const std::string ct = contentType(*e);
  auto body = e->MarshalJSON(false);
  if (!body) return body.error();

  if (!conn_) return core::Error::Wrap("connection is not open", rabbitmq::ErrClosed());
  // A connection the broker has closed still accepts writes for a while;
  // look for its closing frames first so the envelope is not lost unseen.
  auto open = conn_->CheckOpen();
  if (!open) return open;

  rabbitmq::Properties props;
  props.contentType = ct;
  props.contentEncoding = "utf8";
  props.timestamp = static_cast<std::uint64_t>(std::time(nullptr));
  props.appID = service::ServiceID();
  if (auto sent = channel_.Publish(exchange_, routingKey, *body, props); !sent) return sent;
  ++publishCount_;
  totalPublishSize_ += body->size();
  return core::Ok();
}

core::Result<void> AMQPPublisher::Shutdown() {
  if (!conn_) return core::Ok();
  auto r = conn_->Close();
  conn_.reset();
  if (!r) {
    if (logger_) logger_->DebugX("connCloseError", {{"error", r.error().text()}});
    return r;
  }
  return core::Ok();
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
