// Finding the message broker and opening connections to it.
//
// The broker URI comes from KIV_AMQP_URI or, when that is empty, from the
// healthy "rabbitmq" instance in Consul with the user name and password kept
// under config/application/rabbitmq/. Connections are plain (amqp) or TLS
// (amqps, with the process's TLS settings and host-name verification).
//
// A Connection and its Channel are the suite's one owner of the rabbitmq-c
// library: no other package includes its header or calls it. A Connection
// is used by one thread at a time: rabbitmq-c connections are not
// thread-safe, so another thread that wants a connection to stop asks its
// owner through a flag or channel the owner polls.
//
// No error text made here carries the URI's password.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.h"

struct amqp_connection_state_t_;
struct amqp_frame_t_;
struct amqp_rpc_reply_t_;
struct timeval;

namespace event::rabbitmq {

// True when KIV_INTERNAL_DEBUG was non-empty at program start: diagnostic
// lines on standard error.
bool Debug();

// Writes the values separated by blanks and ended by a line feed to standard
// error when Debug() is on; otherwise nothing.
void debug(std::string_view line);

// The error a connection reports once the broker or the network has closed
// it; compare with Is(). Its cause carries the broker's reason.
const core::Error& ErrClosed();

// The URI with its password removed: the user information is reduced to the
// user name ("amqp://guest@host:5672/"). Texts that are not URIs are
// returned unchanged.
std::string RedactURI(std::string_view uri);

// The URI with its password replaced by "xxxxx", for debug records.
std::string MaskURI(std::string_view uri);

// The user information part of a URI percent-encoded: every byte other than
// an ASCII letter, a digit, "-", ".", "_" and "~" becomes "%XX".
std::string EscapeUserInfo(std::string_view text);

class Connection;

// The heartbeat interval asked of the broker: with it a peer that has gone
// without closing the connection (a half-open connection) is noticed by
// the next wait on the connection within two intervals, instead of never.
inline constexpr std::chrono::seconds kHeartbeat{30};

struct DialOptions {
  std::chrono::seconds heartbeat = kHeartbeat;  // 0: none
};

// The basic properties of a message that the suite sets and reads.
struct Properties {
  std::string contentType;
  std::string contentEncoding;
  std::string appID;
  std::optional<std::uint64_t> timestamp;    // seconds since the epoch
  std::optional<std::uint8_t> deliveryMode;  // 2: persistent
  bool hasHeaders = false;                   // read only: the message carried a header table
};

// A message taken from a queue.
struct Delivery {
  std::string exchange;
  std::string routingKey;
  std::string body;
  Properties properties;
  std::uint64_t deliveryTag = 0;
};

struct ExchangeOptions {
  std::string type = "topic";
  bool passive = false;  // only check that it exists
  bool durable = true;
  bool autoDelete = false;
  bool internal = false;
};

struct QueueOptions {
  bool passive = false;
  bool durable = false;
  bool exclusive = false;
  bool autoDelete = true;
  // x-expires: the broker deletes the queue this long after its last use.
  std::optional<std::int32_t> expiresMs;
  // x-max-length with x-overflow "reject-publish": once the queue holds
  // this many messages the broker refuses further publishes to it.
  std::optional<std::int32_t> rejectAbove;
  // x-queue-type when not empty: "quorum" keeps every message it took
  // across a restart of the broker, persistent or not.
  std::string queueType;
};

// The broker's answer to a publish on a channel in confirm mode.
struct Confirm {
  std::uint64_t tag = 0;  // the publish's sequence number on its channel
  bool multiple = false;  // the answer holds for every earlier unanswered one too
  bool ack = true;        // false: the broker refused the message (nack)
};

// What a queue declaration answered.
struct QueueInfo {
  std::string name;  // the broker's name for it (generated for an empty name)
  std::uint32_t messages = 0;
  std::uint32_t consumers = 0;
};

// The one channel of a connection: declarations, bindings, publishing,
// consuming, acknowledgements and polls. A small handle, valid while its
// connection lives and used by that connection's thread. Errors carry the
// broker's reason; a close by the broker marks the connection closed
// (Connection::closed) and gives ErrClosed.
class Channel {
 public:
  Channel() = default;  // no channel

  Connection* connection() const { return conn_; }

  core::Result<void> DeclareExchange(std::string_view name, const ExchangeOptions& options = {});
  core::Result<void> DeleteExchange(std::string_view name);
  core::Result<QueueInfo> DeclareQueue(std::string_view name, const QueueOptions& options = {});
  core::Result<void> DeleteQueue(std::string_view name);
  core::Result<void> Bind(std::string_view queue, std::string_view exchange, std::string_view key);
  // At most `prefetch` unacknowledged deliveries (0: no limit), for this
  // channel or, with `global`, for the whole connection.
  core::Result<void> Qos(std::uint16_t prefetch, bool global = false);

  // Sends one message (not mandatory, not immediate). On a channel in
  // confirm mode it gets the next sequence number (see lastPublishSeq).
  core::Result<void> Publish(std::string_view exchange, std::string_view routingKey, std::string_view body,
                             const Properties& properties = {});

  // Puts the channel into confirm mode: from here on the broker answers
  // every publish with a Confirm naming the publish's sequence number
  // (1, 2, ... in the order of sending).
  core::Result<void> SelectConfirms();
  // The sequence number of the last publish since SelectConfirms (0: none).
  std::uint64_t lastPublishSeq() const;
  // Appends the confirms the broker has sent: waits up to `wait` for the
  // first frame, then takes what has already arrived without waiting.
  // Nothing appended when the wait ends first. A close of the connection or
  // of this channel, or a lost connection (heartbeat time-out included),
  // gives ErrClosed. Other frames are passed over.
  core::Result<void> ReadConfirms(std::chrono::milliseconds wait, std::vector<Confirm>& out);

  // Starts delivering the queue's messages to Receive.
  core::Result<void> Consume(std::string_view queue, std::string_view tag, bool noAck);
  // Asks the broker to stop the consumer, without waiting for its answer.
  core::Result<void> Cancel(std::string_view tag);
  // The next delivery, waiting at most `wait`; none when the wait ends
  // first. An error once the stream has ended: the broker cancelled the
  // consumer ("consumer cancelled by the broker") or the connection or
  // channel closed.
  core::Result<std::optional<Delivery>> Receive(std::chrono::milliseconds wait);
  core::Result<void> Ack(std::uint64_t deliveryTag);
  // One message from the queue without a consumer; none when it is empty.
  core::Result<std::optional<Delivery>> Get(std::string_view queue, bool noAck);

 private:
  friend class Connection;
  Channel(Connection* conn, std::uint16_t id) : conn_(conn), id_(id) {}
  core::Result<void> rpcResult();

  Connection* conn_ = nullptr;
  std::uint16_t id_ = 1;
};

// An open broker connection, used with one channel. Closing happens in
// Close() or the destructor.
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The URI dialled, password removed.
  const std::string& redactedURI() const { return redacted_; }

  // True once the broker or the network has closed the connection (seen by
  // CheckOpen, a failed call or a closing frame).
  bool closed() const { return closed_; }

  // Opens channel `id`, the one channel this connection is used with;
  // errors carry the broker's reason.
  core::Result<Channel> OpenChannel(std::uint16_t id = 1);

  // Reads what the broker has sent without waiting. A connection.close or
  // the end of the stream marks the connection closed and gives ErrClosed;
  // a channel.close of the opened channel gives ErrClosed as well (it
  // cannot be used any more). Heartbeats and other frames are passed over.
  core::Result<void> CheckOpen();

  // Sends connection.close and releases the connection; later calls do
  // nothing. The connection is not used afterwards.
  core::Result<void> Close();

 private:
  friend class Channel;
  friend core::Result<std::unique_ptr<Connection>> Dial(std::string_view uri, const DialOptions& options);
  Connection(amqp_connection_state_t_* conn, std::string redacted) : conn_(conn), redacted_(std::move(redacted)) {}
  // The error of an RPC reply, marking the connection closed when the reply
  // shows that the broker closed the connection or the channel.
  core::Error ReplyError(const amqp_rpc_reply_t_& reply);
  // The error of a status code returned by a library call.
  core::Error StatusError(int status);
  // Reads frames until a method frame comes, into `frame`; false when none
  // has come within `wait`, which is zero once any frame has come (later
  // calls take only what is already there). A connection.close, or a
  // channel.close of `channel`, gives its error as ReplyError does.
  core::Result<bool> NextMethod(std::uint16_t channel, timeval& wait, amqp_frame_t_& frame);
  core::Error closedBy(std::string reason);
  void release();

  amqp_connection_state_t_* conn_ = nullptr;
  std::string redacted_;
  std::uint16_t channel_ = 1;
  std::uint64_t publishSeq_ = 0;  // publishes since confirm mode was selected
  bool confirming_ = false;
  bool closed_ = false;  // unusable: the broker or the network ended it
  bool dead_ = false;    // no close handshake possible any more
};

using ConnectionPtr = std::unique_ptr<Connection>;

// The broker URI: KIV_AMQP_URI when non-empty, else built from Consul
// (scheme amqps when the instance has the exact tag "ssl", the percent-
// encoded user name and password, the instance's address, or its node's
// when it has none, the port, and KIV_RABBIT_VHOST or "/"). Consul's errors
// are returned unchanged.
core::Result<std::string> DefaultURI();

// Opens a connection: plain for the scheme amqp (any case), TLS otherwise.
// Errors read "dial: <reason>"; a URI that does not parse gives its parse
// error.
core::Result<std::unique_ptr<Connection>> Dial(std::string_view uri, const DialOptions& options = {});

// Dial(DefaultURI()); the error of DefaultURI is returned unchanged.
core::Result<ConnectionPtr> DialDefault();

// True when a connection to the default URI can be opened; it is closed
// again at once. Failures give the error of DefaultURI or of Dial.
core::Result<bool> Available();

// Closes a connection when there is one; the result is ignored.
void closeConn(ConnectionPtr& conn);

// The port of a broker URI (5672 or 5671 by scheme when it names none), or
// none for text that is no broker URI.
std::optional<int> URIPort(std::string_view uri);

}  // namespace event::rabbitmq
