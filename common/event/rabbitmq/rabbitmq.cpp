#include "common/event/rabbitmq/rabbitmq.h"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/consul/consul.h"
#include "common/core/encoding.h"
#include "common/core/redact.h"
#include "common/core/env.h"
#include "common/core/text.h"
#include "common/http/url.h"
#include "common/tls/tls.h"

namespace event::rabbitmq {

namespace {

constexpr int kFrameMax = 131072;
// Bounds on connecting and on each request to the broker, so a broker that
// stops answering cannot hang a program for ever.
constexpr int kConnectTimeoutSec = 10;
constexpr int kRPCTimeoutSec = 30;


std::string bytesText(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

std::string serverReason(const amqp_rpc_reply_t& reply, bool* connectionLevel) {
  *connectionLevel = false;
  if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    auto* m = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
    *connectionLevel = true;
    return core::Sprintf("connection closed by the broker: %d %s", static_cast<int>(m->reply_code),
                         bytesText(m->reply_text));
  }
  if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    auto* m = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
    return core::Sprintf("channel closed by the broker: %d %s", static_cast<int>(m->reply_code),
                         bytesText(m->reply_text));
  }
  return core::Sprintf("unexpected broker method 0x%08x", static_cast<unsigned>(reply.reply.id));
}

// Library statuses after which the connection cannot carry anything more.
bool statusEndsConnection(int status) {
  switch (status) {
    case AMQP_STATUS_CONNECTION_CLOSED:
    case AMQP_STATUS_SOCKET_ERROR:
    case AMQP_STATUS_SOCKET_CLOSED:
    case AMQP_STATUS_SOCKET_INUSE:
    case AMQP_STATUS_BROKER_UNSUPPORTED_SASL_METHOD:
    case AMQP_STATUS_UNEXPECTED_STATE:
    case AMQP_STATUS_TIMEOUT:
    case AMQP_STATUS_HEARTBEAT_TIMEOUT:
    case AMQP_STATUS_SSL_ERROR:
    case AMQP_STATUS_SSL_CONNECTION_FAILED:
    case AMQP_STATUS_TCP_ERROR:
    case AMQP_STATUS_BAD_AMQP_DATA:
      return true;
    default:
      return false;
  }
}

std::string statusText(int status) { return amqp_error_string2(status); }

// The library reports a failed connect only as "a socket error"; a second,
// short connect attempt of our own finds the reason an operator needs
// ("connection refused", "no route to host", a name that does not resolve).
std::string connectFailure(const char* host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string where = core::Sprintf("%s:%d", host, port);
  int gai = ::getaddrinfo(host, std::to_string(port).c_str(), &hints, &list);
  if (gai != 0) return core::Sprintf("dial tcp %s: lookup %s: %s", where, host, ::gai_strerror(gai));
  std::string reason = "a socket error occurred";
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        err = ::poll(&p, 1, 2000) == 1 ? 0 : ETIMEDOUT;
        socklen_t len = sizeof err;
        if (err == 0) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    ::close(fd);
    if (err != 0) {
      reason = core::Sprintf("dial tcp %s: connect: %s", where, core::ErrnoText(err));
      break;
    }
  }
  ::freeaddrinfo(list);
  return reason;
}

}  // namespace

bool Debug() {
  static const bool on = !core::Getenv("KIV_INTERNAL_DEBUG").empty();
  return on;
}

void debug(std::string_view line) {
  if (!Debug()) return;
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
}

const core::Error& ErrClosed() {
  static const core::Error e = core::Error::New("the broker connection is closed");
  return e;
}

std::string RedactURI(std::string_view uri) { return core::MaskURIPasswords(uri, ""); }

std::string MaskURI(std::string_view uri) { return core::MaskURIPasswords(uri, "xxxxx"); }

std::string EscapeUserInfo(std::string_view text) { return core::PercentEncode(text); }

// --- Connection

Connection::~Connection() { (void)Close(); }

void Connection::release() {
  if (conn_ != nullptr) amqp_destroy_connection(conn_);
  conn_ = nullptr;
}

core::Error Connection::closedBy(std::string reason) {
  closed_ = true;
  return core::Error::Wrap(std::move(reason), ErrClosed());
}

core::Error Connection::StatusError(int status) {
  std::string text = statusText(status);
  if (statusEndsConnection(status)) {
    dead_ = true;
    return closedBy(std::move(text));
  }
  return core::Error::New(std::move(text));
}

core::Error Connection::ReplyError(const amqp_rpc_reply_t_& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return core::Error::New("no error");
    case AMQP_RESPONSE_NONE:
      return core::Error::New("missing RPC reply type");
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return StatusError(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION: {
      bool connectionLevel = false;
      std::string text = serverReason(reply, &connectionLevel);
      if (connectionLevel) {
        amqp_connection_close_ok_t ok{};
        (void)amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        dead_ = true;
      } else if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        // The channel is gone: acknowledge so the connection stays sound
        // for a clean close.
        amqp_channel_close_ok_t ok{};
        (void)amqp_send_method(conn_, channel_, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      }
      return closedBy(std::move(text));
    }
  }
  return core::Error::New("unknown RPC reply type");
}

core::Result<Channel> Connection::OpenChannel(std::uint16_t ch) {
  if (conn_ == nullptr || closed_) return closedBy("connection is not open");
  channel_ = ch;
  amqp_channel_open(conn_, ch);
  amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return ReplyError(r);
  return Channel(this, ch);
}

core::Result<void> Connection::CheckOpen() {
  if (conn_ == nullptr || closed_) return closedBy("connection is not open");
  if (amqp_data_in_buffer(conn_) == 0 && amqp_frames_enqueued(conn_) == 0) {
    pollfd p{amqp_get_sockfd(conn_), POLLIN, 0};
    int n = ::poll(&p, 1, 0);
    if (n <= 0) return core::Ok();
  }
  timeval zero{0, 0};
  amqp_frame_t frame;
  for (;;) {
    core::Result<bool> got = NextMethod(channel_, zero, frame);
    if (!got) return got.error();
    if (!*got) return core::Ok();
  }
}

core::Result<bool> Connection::NextMethod(std::uint16_t channel, timeval& wait, amqp_frame_t& frame) {
  for (;;) {
    int status = amqp_simple_wait_frame_noblock(conn_, &frame, &wait);
    if (status == AMQP_STATUS_TIMEOUT) return false;
    if (status != AMQP_STATUS_OK) return StatusError(status);
    wait = timeval{0, 0};
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;
    const amqp_method_number_t id = frame.payload.method.id;
    if (id == AMQP_CONNECTION_CLOSE_METHOD || (id == AMQP_CHANNEL_CLOSE_METHOD && frame.channel == channel)) {
      amqp_rpc_reply_t closing{};
      closing.reply_type = AMQP_RESPONSE_SERVER_EXCEPTION;
      closing.reply = frame.payload.method;
      return ReplyError(closing);
    }
    return true;
  }
}

core::Result<void> Connection::Close() {
  if (conn_ == nullptr) return core::Ok();
  core::Error err;
  if (!dead_) {
    amqp_rpc_reply_t r = amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      err = ReplyError(r);
    }
  }
  closed_ = true;
  dead_ = true;
  release();
  if (err) return err;
  return core::Ok();
}

// --- Channel

namespace {

amqp_bytes_t bytesOf(std::string_view s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }

Properties propertiesOf(const amqp_basic_properties_t& p) {
  Properties out;
  if (p._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) out.contentType = bytesText(p.content_type);
  if (p._flags & AMQP_BASIC_CONTENT_ENCODING_FLAG) out.contentEncoding = bytesText(p.content_encoding);
  if (p._flags & AMQP_BASIC_APP_ID_FLAG) out.appID = bytesText(p.app_id);
  if (p._flags & AMQP_BASIC_TIMESTAMP_FLAG) out.timestamp = p.timestamp;
  if (p._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) out.deliveryMode = p.delivery_mode;
  out.hasHeaders = (p._flags & AMQP_BASIC_HEADERS_FLAG) != 0;
  return out;
}

core::Error notOpen() { return core::Error::Wrap("connection is not open", ErrClosed()); }

}  // namespace

core::Result<void> Channel::rpcResult() {
  amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_->conn_);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return conn_->ReplyError(r);
  return core::Ok();
}

core::Result<void> Channel::DeclareExchange(std::string_view name, const ExchangeOptions& o) {
  if (conn_ == nullptr || conn_->conn_ == nullptr) return notOpen();
  amqp_exchange_declare(conn_->conn_, id_, bytesOf(name), bytesOf(o.type), o.passive ? 1 : 0, o.durable ? 1 : 0,
                        o.autoDelete ? 1 : 0, o.internal ? 1 : 0, amqp_empty_table);
  return rpcResult();
}

core::Result<void> Channel::DeleteExchange(std::string_view name) {
  if (conn_ == nullptr || conn_->conn_ == nullptr) return notOpen();
  amqp_exchange_delete(conn_->conn_, id_, bytesOf(name), 0);
  return rpcResult();
}

core::Result<QueueInfo> Channel::DeclareQueue(std::string_view name, const QueueOptions& o) {
  if (conn_ == nullptr || conn_->conn_ == nullptr) return notOpen();
  amqp_table_entry_t entries[4];
  int n = 0;
  if (!o.queueType.empty()) {
    entries[n].key = amqp_cstring_bytes("x-queue-type");
    entries[n].value.kind = AMQP_FIELD_KIND_UTF8;
    entries[n++].value.value.bytes = amqp_cstring_bytes(o.queueType.c_str());
  }
  if (o.expiresMs) {
    entries[n].key = amqp_cstring_bytes("x-expires");
    entries[n].value.kind = AMQP_FIELD_KIND_I32;
    entries[n++].value.value.i32 = *o.expiresMs;
  }
  if (o.rejectAbove) {
    entries[n].key = amqp_cstring_bytes("x-max-length");
    entries[n].value.kind = AMQP_FIELD_KIND_I32;
    entries[n++].value.value.i32 = *o.rejectAbove;
    entries[n].key = amqp_cstring_bytes("x-overflow");
    entries[n].value.kind = AMQP_FIELD_KIND_UTF8;
    entries[n++].value.value.bytes = amqp_cstring_bytes("reject-publish");
  }
  amqp_table_t args = n == 0 ? amqp_empty_table : amqp_table_t{n, entries};
  amqp_queue_declare_ok_t* q = amqp_queue_declare(conn_->conn_, id_, bytesOf(name), o.passive ? 1 : 0,
                                                  o.durable ? 1 : 0, o.exclusive ? 1 : 0, o.autoDelete ? 1 : 0, args);
  amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_->conn_);
  if (r.reply_type != AMQP_RESPONSE_NORMAL || q == nullptr) return conn_->ReplyError(r);
  return QueueInfo{bytesText(q->queue), q->message_count, q->consumer_count};
}

core::Result<void> Channel::DeleteQueue(std::string_view name) {
  if (conn_ == nullptr || conn_->conn_ == nullptr) return notOpen();
  amqp_queue_delete(conn_->conn_, id_, bytesOf(name), 0, 0);
  return rpcResult();
}

core::Result<void> Channel::Bind(std::string_view queue, std::string_view exchange, std::string_view key) {
  if (conn_ == nullptr || conn_->conn_ == nullptr) return notOpen();
  amqp_queue_bind(conn_->conn_, id_, bytesOf(queue), bytesOf(exchange), bytesOf(key), amqp_empty_table);
  return rpcResult();
}

core::Result<void> Channel::Qos(std::uint16_t prefetch, bool global) {
  if (conn_ == nullptr || conn_->conn_ == nullptr) return notOpen();
  amqp_basic_qos(conn_->conn_, id_, 0, prefetch, global ? 1 : 0);
  return rpcResult();
}

core::Result<void> Channel::Publish(std::string_view exchange, std::string_view routingKey, std::string_view body,
                                    const Properties& p) {
  if (conn_ == nullptr || conn_->conn_ == nullptr) return notOpen();
  amqp_basic_properties_t props{};
  if (!p.contentType.empty()) {
    props._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
    props.content_type = bytesOf(p.contentType);
  }
  if (!p.contentEncoding.empty()) {
    props._flags |= AMQP_BASIC_CONTENT_ENCODING_FLAG;
    props.content_encoding = bytesOf(p.contentEncoding);
  }
  if (p.timestamp) {
    props._flags |= AMQP_BASIC_TIMESTAMP_FLAG;
    props.timestamp = *p.timestamp;
  }
  if (!p.appID.empty()) {
    props._flags |= AMQP_BASIC_APP_ID_FLAG;
    props.app_id = bytesOf(p.appID);
  }
  if (p.deliveryMode) {
    props._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.delivery_mode = *p.deliveryMode;
  }
  int status = amqp_basic_publish(conn_->conn_, id_, bytesOf(exchange), bytesOf(routingKey), 0, 0,
                                  props._flags != 0 ? &props : nullptr, bytesOf(body));
  if (status != AMQP_STATUS_OK) return conn_->StatusError(status);
  // The broker numbers what it has been sent, whatever becomes of it.
  if (conn_->confirming_) ++conn_->publishSeq_;
  return core::Ok();
}

core::Result<void> Channel::SelectConfirms() {
  if (conn_ == nullptr || conn_->conn_ == nullptr) return notOpen();
  amqp_confirm_select(conn_->conn_, id_);
  if (auto r = rpcResult(); !r) return r;
  conn_->confirming_ = true;
  conn_->publishSeq_ = 0;
  return core::Ok();
}

std::uint64_t Channel::lastPublishSeq() const { return conn_ == nullptr ? 0 : conn_->publishSeq_; }

core::Result<void> Channel::ReadConfirms(std::chrono::milliseconds wait, std::vector<Confirm>& out) {
  if (conn_ == nullptr || conn_->conn_ == nullptr || conn_->closed_) return notOpen();
  amqp_connection_state_t s = conn_->conn_;
  amqp_maybe_release_buffers(s);
  timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
  amqp_frame_t frame;
  for (;;) {
    // Once something has come, only what is already there is taken.
    core::Result<bool> got = conn_->NextMethod(id_, tv, frame);
    if (!got) return got.error();
    if (!*got) return core::Ok();
    if (frame.channel != id_) continue;
    const amqp_method_number_t id = frame.payload.method.id;
    if (id == AMQP_BASIC_ACK_METHOD) {
      auto* m = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded);
      out.push_back(Confirm{m->delivery_tag, m->multiple != 0, true});
    } else if (id == AMQP_BASIC_NACK_METHOD) {
      auto* m = static_cast<amqp_basic_nack_t*>(frame.payload.method.decoded);
      out.push_back(Confirm{m->delivery_tag, m->multiple != 0, false});
    }
  }
}

core::Result<void> Channel::Consume(std::string_view queue, std::string_view tag, bool noAck) {
  if (conn_ == nullptr || conn_->conn_ == nullptr) return notOpen();
  amqp_basic_consume(conn_->conn_, id_, bytesOf(queue), bytesOf(tag), 0, noAck ? 1 : 0, 0, amqp_empty_table);
  return rpcResult();
}

core::Result<void> Channel::Cancel(std::string_view tag) {
  if (conn_ == nullptr || conn_->conn_ == nullptr) return notOpen();
  amqp_basic_cancel_t m{};
  m.consumer_tag = bytesOf(tag);
  m.nowait = 1;
  int status = amqp_send_method(conn_->conn_, id_, AMQP_BASIC_CANCEL_METHOD, &m);
  if (status != AMQP_STATUS_OK) return conn_->StatusError(status);
  return core::Ok();
}

core::Result<std::optional<Delivery>> Channel::Receive(std::chrono::milliseconds wait) {
  if (conn_ == nullptr || conn_->conn_ == nullptr) return notOpen();
  amqp_connection_state_t s = conn_->conn_;
  amqp_maybe_release_buffers(s);
  amqp_envelope_t env;
  timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
  amqp_rpc_reply_t res = amqp_consume_message(s, &env, &tv, 0);
  if (res.reply_type == AMQP_RESPONSE_NORMAL) {
    Delivery d;
    d.exchange = bytesText(env.exchange);
    d.routingKey = bytesText(env.routing_key);
    d.body = bytesText(env.message.body);
    d.properties = propertiesOf(env.message.properties);
    d.deliveryTag = env.delivery_tag;
    amqp_destroy_envelope(&env);
    return std::optional<Delivery>(std::move(d));
  }
  if (res.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && res.library_error == AMQP_STATUS_TIMEOUT)
    return std::optional<Delivery>();
  if (res.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && res.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
    // Something other than a delivery: a broker cancel or a close ends the
    // stream; anything else is passed over.
    amqp_frame_t frame;
    if (amqp_simple_wait_frame_noblock(s, &frame, &tv) != AMQP_STATUS_OK) return std::optional<Delivery>();
    if (frame.frame_type != AMQP_FRAME_METHOD) return std::optional<Delivery>();
    const amqp_method_number_t id = frame.payload.method.id;
    if (id == AMQP_BASIC_CANCEL_METHOD) return core::Error::New("consumer cancelled by the broker");
    if (id == AMQP_CHANNEL_CLOSE_METHOD || id == AMQP_CONNECTION_CLOSE_METHOD) {
      amqp_rpc_reply_t closing{};
      closing.reply_type = AMQP_RESPONSE_SERVER_EXCEPTION;
      closing.reply = frame.payload.method;
      return conn_->ReplyError(closing);
    }
    return std::optional<Delivery>();
  }
  // The connection went away.
  return conn_->ReplyError(res);
}

core::Result<void> Channel::Ack(std::uint64_t deliveryTag) {
  if (conn_ == nullptr || conn_->conn_ == nullptr) return notOpen();
  int st = amqp_basic_ack(conn_->conn_, id_, deliveryTag, 0);
  if (st != AMQP_STATUS_OK) return core::Error::New(statusText(st));
  return core::Ok();
}

core::Result<std::optional<Delivery>> Channel::Get(std::string_view queue, bool noAck) {
  if (conn_ == nullptr || conn_->conn_ == nullptr) return notOpen();
  amqp_connection_state_t s = conn_->conn_;
  amqp_maybe_release_buffers(s);
  amqp_rpc_reply_t g = amqp_basic_get(s, id_, bytesOf(queue), noAck ? 1 : 0);
  if (g.reply_type != AMQP_RESPONSE_NORMAL) return conn_->ReplyError(g);
  if (g.reply.id != AMQP_BASIC_GET_OK_METHOD) return std::optional<Delivery>();
  auto* ok = static_cast<amqp_basic_get_ok_t*>(g.reply.decoded);
  Delivery d;
  d.exchange = bytesText(ok->exchange);
  d.routingKey = bytesText(ok->routing_key);
  d.deliveryTag = ok->delivery_tag;
  amqp_message_t msg;
  amqp_rpc_reply_t r = amqp_read_message(s, id_, &msg, 0);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return conn_->ReplyError(r);
  d.body = bytesText(msg.body);
  d.properties = propertiesOf(msg.properties);
  amqp_destroy_message(&msg);
  return std::optional<Delivery>(std::move(d));
}

// --- URI and dialling

core::Result<std::string> DefaultURI() {
  std::string fromEnv = core::Getenv("KIV_AMQP_URI");
  if (!fromEnv.empty()) return fromEnv;

  auto inst = consul::ServiceInstance("rabbitmq");
  if (!inst) return inst.error();
  auto user = consul::KVGet("config/application/rabbitmq/username");
  if (!user) return user.error();
  auto pass = consul::KVGet("config/application/rabbitmq/password");
  if (!pass) return pass.error();

  const auto& tags = inst->Service.Tags;
  std::string scheme = std::find(tags.begin(), tags.end(), "ssl") != tags.end() ? "amqps" : "amqp";
  // A service registered without an address runs on its node's address.
  std::string host = inst->Service.Address.empty() ? inst->Node.Address : inst->Service.Address;
  host = http::BracketHost(host);
  std::string vhost = core::Getenv("KIV_RABBIT_VHOST");
  if (vhost.empty()) vhost = "/";
  return scheme + "://" + EscapeUserInfo(*user) + ":" + EscapeUserInfo(*pass) + "@" + host + ":" +
         std::to_string(inst->Service.Port) + vhost;
}

core::Result<ConnectionPtr> Dial(std::string_view uri, const DialOptions& options) {
  std::string redacted = RedactURI(uri);
  std::string buf(uri);
  std::size_t sep = buf.find("://");
  std::string scheme = sep == std::string::npos ? std::string() : buf.substr(0, sep);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "amqp" && scheme != "amqps") {
    return core::Error::New(core::Sprintf("parse %q: the scheme must be amqp or amqps", redacted));
  }
  buf.replace(0, sep, scheme);
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  if (amqp_parse_url(buf.data(), &info) != AMQP_STATUS_OK) {
    return core::Error::New(core::Sprintf("parse %q: invalid broker URI", redacted));
  }
  // An empty path and "/" both stand for the default virtual host "/".
  std::string vhost = (info.vhost == nullptr || *info.vhost == '\0') ? "/" : info.vhost;
  const bool useTLS = scheme == "amqps";

  amqp_connection_state_t state = amqp_new_connection();
  if (state == nullptr) return core::Error::New("dial: out of memory");
  ConnectionPtr conn(new Connection(state, redacted));
  amqp_socket_t* sock = nullptr;
  if (useTLS) {
    debug("Enabling AMQP TLS support");
    sock = amqp_ssl_socket_new(state);
    if (sock == nullptr) return core::Error::New("dial: cannot make a TLS socket");
    const tls::Settings& settings = tls::Current();
    auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(sock));
    if (ctx != nullptr) {
      auto applied = settings.ApplyTo(ctx);
      if (!applied) return core::Error::Context("dial", applied.error());
    }
    amqp_ssl_socket_set_verify_peer(sock, settings.SSLVerify ? 1 : 0);
    amqp_ssl_socket_set_verify_hostname(sock, settings.SSLVerify ? 1 : 0);
  } else {
    sock = amqp_tcp_socket_new(state);
    if (sock == nullptr) return core::Error::New("dial: cannot make a socket");
  }

  timeval connectTimeout{kConnectTimeoutSec, 0};
  timeval rpcTimeout{kRPCTimeoutSec, 0};
  (void)amqp_set_handshake_timeout(state, &connectTimeout);
  (void)amqp_set_rpc_timeout(state, &rpcTimeout);
  int status = amqp_socket_open_noblock(sock, info.host, info.port, &connectTimeout);
  if (status != AMQP_STATUS_OK) {
    conn->dead_ = true;
    std::string reason = status == AMQP_STATUS_SOCKET_ERROR || status == AMQP_STATUS_TCP_ERROR
                             ? connectFailure(info.host, info.port)
                             : statusText(status);
    return core::Error::New("dial: " + reason);
  }
  const int heartbeat = static_cast<int>(std::clamp<std::int64_t>(options.heartbeat.count(), 0, 65535));
  amqp_rpc_reply_t r = amqp_login(state, vhost.c_str(), 0, kFrameMax, heartbeat, AMQP_SASL_METHOD_PLAIN,
                                  info.user, info.password);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    core::Error e = conn->ReplyError(r);
    conn->dead_ = true;
    return core::Error::New("dial: " + e.text());
  }
  debug("connectionSuccessful " + redacted);
  return conn;
}

core::Result<ConnectionPtr> DialDefault() {
  auto uri = DefaultURI();
  if (!uri) return uri.error();
  return Dial(*uri);
}

core::Result<bool> Available() {
  auto uri = DefaultURI();
  if (!uri) return uri.error();
  auto conn = Dial(*uri);
  if (!conn) return conn.error();
  closeConn(*conn);
  return true;
}

void closeConn(ConnectionPtr& conn) {
  if (conn) (void)conn->Close();
  conn.reset();
}

std::optional<int> URIPort(std::string_view uri) {
  std::string buf(uri);
  amqp_connection_info info;
  if (amqp_parse_url(buf.data(), &info) != AMQP_STATUS_OK) return std::nullopt;
  return info.port;
}

}  // namespace event::rabbitmq
