// Finding the message broker and opening connections to it.
//
// The broker URI comes from KIV_AMQP_URI or, when that is empty, from the
// healthy "rabbitmq" instance in Consul with the user name and password kept
// under config/application/rabbitmq/. Connections are plain (amqp) or TLS
// (amqps, with the process's TLS settings and host-name verification).
//
// A Connection is used by one thread at a time: rabbitmq-c connections are
// not thread-safe, so another thread that wants a connection to stop asks
// its owner through a flag or channel the owner polls.
//
// No error text made here carries the URI's password.
#pragma once

#include <amqp.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/core/result.h"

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

// An open broker connection, used with one channel. Closing
// happens in Close() or the destructor.
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The rabbitmq-c state, for channel, exchange, queue and publish calls.
  amqp_connection_state_t state() const { return conn_; }

  // The URI dialled, password removed.
  const std::string& redactedURI() const { return redacted_; }

  // True once the broker or the network has closed the connection (seen by
  // CheckOpen, a failed call or a closing frame).
  bool closed() const { return closed_; }

  // Opens channel `ch`, the one channel this connection is used with;
  // errors carry the broker's reason.
  core::Result<void> OpenChannel(amqp_channel_t ch);

  // Reads what the broker has sent without waiting. A connection.close or
  // the end of the stream marks the connection closed and gives ErrClosed;
  // a channel.close of the opened channel gives ErrClosed as well (it
  // cannot be used any more). Heartbeats and other frames are passed over.
  core::Result<void> CheckOpen();

  // The error of an RPC reply, marking the connection closed when the reply
  // shows that the broker closed the connection or the channel.
  core::Error ReplyError(const amqp_rpc_reply_t& reply);
  // The error of a status code returned by a library call.
  core::Error StatusError(int status);

  // Sends connection.close and releases the connection; later calls do
  // nothing. The connection is not used afterwards.
  core::Result<void> Close();

 private:
  friend core::Result<std::unique_ptr<Connection>> Dial(std::string_view uri);
  Connection(amqp_connection_state_t conn, std::string redacted)
      : conn_(conn), redacted_(std::move(redacted)) {}
  core::Error closedBy(std::string reason);
  void release();

  amqp_connection_state_t conn_ = nullptr;
  std::string redacted_;
  amqp_channel_t channel_ = 1;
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
core::Result<std::unique_ptr<Connection>> Dial(std::string_view uri);

// Dial(DefaultURI()); the error of DefaultURI is returned unchanged.
core::Result<ConnectionPtr> DialDefault();

// True when a connection to the default URI can be opened; it is closed
// again at once. Failures give the error of DefaultURI or of Dial.
core::Result<bool> Available();

// Closes a connection when there is one; the result is ignored.
void closeConn(ConnectionPtr& conn);

}  // namespace event::rabbitmq
