// The console's HTTP/1.1 transport: a reader that takes one request out of
// a connection's bytes within fixed bounds, and a server that reads every
// connection from one polling thread and hands only whole requests to its
// workers. A client that sends slowly therefore holds a descriptor and a
// buffer, never a worker, and loses its connection when its request has not
// arrived in time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/result.h"

namespace xm {

struct WireLimits {
  // Request line and header lines together.
  std::size_t maxHead = 16 * 1024;
  // The body, after any chunked framing is removed.
  std::size_t maxBody = std::size_t(1) << 20;
  // The request line and headers must have arrived within this time of
  // the connection being ready for a request, and the whole request within
  // the second.
  std::chrono::milliseconds headTime{10000};
  std::chrono::milliseconds requestTime{60000};
  // A reply that has not been taken whole by the client within this time
  // ends its connection.
  std::chrono::milliseconds writeTime{30000};
  // Connections open at once; beyond them new ones wait in the backlog.
  std::size_t maxConnections = 512;
  // Threads that run the handler.
  std::size_t workers = 8;
};

struct WireRequest {
  std::string method;
  std::string target;
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remoteAddr;
  int remotePort = 0;

  // The first header of that name (any case), or "".
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // Whether the client wants the connection kept after the reply.
  bool keepAlive() const;
};

// Takes requests one at a time out of the bytes of one connection.
class RequestReader {
 public:
  enum class State { kMore, kDone, kFail };

  explicit RequestReader(WireLimits limits = {}) : limits_(limits) {}

  // Adds received bytes and reads on. kDone: request() holds a whole
  // request, and the bytes after it wait for the next one (next()).
  // kFail: failStatus() tells the answer to give before closing.
  State feed(std::string_view bytes);
  // Starts on the next request with the bytes already received.
  State next();

  State state() const { return state_; }
  WireRequest& request() { return req_; }
  int failStatus() const { return failStatus_; }
  // Whether any byte of the current request has arrived.
  bool started() const { return started_; }
  // Whether the request line and headers are in.
  bool headRead() const { return phase_ != Phase::kHead || state_ != State::kMore; }
  // Whether the head is read and the client waits for a 100 (Continue)
  // before it sends the body; cleared by the call.
  bool takeContinue();

 private:
  State parse();
  State fail(int status);
  bool parseHead(std::string_view head);

  enum class Phase { kHead, kLength, kChunkSize, kChunkData, kChunkEnd, kTrailer };

  WireLimits limits_;
  std::string buf_;
  std::size_t pos_ = 0;  // bytes of buf_ already consumed
  Phase phase_ = Phase::kHead;
  State state_ = State::kMore;
  int failStatus_ = 0;
  bool started_ = false;
  bool continue_ = false;
  std::size_t remaining_ = 0;  // of the body or of the current chunk
  WireRequest req_;
};

struct WireReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A piece of the body shared with others instead of copied into it (a
  // page's cached rows): sent at offset insertAt of body.
  std::shared_ptr<const std::string> insert;
  std::size_t insertAt = 0;
  // Close the connection once the reply is out.
  bool close = false;
  // Runs on the server's own thread once the reply has been written whole.
  std::function<void()> afterSent;
};

// The bytes of a reply: status line, the headers, Content-Length and
// Connection, the body (none for HEAD).
std::string replyBytes(const WireReply& reply, bool keepAlive, bool head);
// The status line and headers of that reply alone.
std::string replyHead(const WireReply& reply, bool keepAlive);

class WireServer {
 public:
  using Handler = std::function<WireReply(WireRequest&)>;

  // Binds and listens; the OS error of the bind or listen otherwise
  // (errno in the result's text).
  static core::Result<std::unique_ptr<WireServer>> Bind(const std::string& address, int port, WireLimits limits,
                                                        Handler handler);
  ~WireServer();
  WireServer(const WireServer&) = delete;
  WireServer& operator=(const WireServer&) = delete;

  // The port listened on (the one the system chose for port 0).
  int port() const;
  // Starts the polling thread and the workers.
  void start();
  // Asks the server to stop; returns at once, from any thread.
  void requestStop();
  // Stops and joins every thread; idempotent.
  void stop();
  // Runs once on the polling thread when it has ended by requestStop and
  // not by stop().
  // Set before start().
  void onSelfStop(std::function<void()> f);

  struct Impl;

 private:
  explicit WireServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace xm
