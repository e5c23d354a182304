// The HTTP layer of kiv-live-drop: a listener on every interface at one
// port, a thread of its own for each connection, and every request, whatever
// its method, turned into a Request for the handler, whose Reply is sent
// back. Bodies are read whole up to a limit; a larger body, or a multipart
// form (which cannot be kept byte for byte), is marked refused unread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/core/result.h"
#include "rc/rcserver.h"

namespace rc {

class HttpServer {
 public:
  using Handler = std::function<void(const Request&, Reply&)>;

  // `handler` runs on the connections' threads; it must outlive the server.
  HttpServer(Handler handler, std::size_t maxBody);
  // Stops the server; the caller joins the thread that runs Serve first.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listening socket, every interface (IPv6 and IPv4 where the
  // host has both), at the port. Error: "listen tcp :7084: address already
  // in use".
  core::Result<void> Bind(std::int64_t port);
  // Serves until Stop; returns once every connection's thread has ended
  // (requests under way are finished first).
  void Serve();
  // Stops accepting connections; from any thread.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rc
