// The agent's HTTP console server: started once per process on the console
// port, serving on a thread of its own until the process ends or the server
// is stopped. Its pages come with the console; until then it answers with a
// small placeholder page.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/core/result.h"
#include "xm/model/xmmanager.h"

namespace xm {

class UiLogBuffer;

// A listening console: the socket is bound and listening when the object
// exists; requests are served on its own thread. Destruction stops the
// server and joins the thread.
class HttpServer {
 public:
  // Binds 0.0.0.0:port and starts serving; the bind or listen error
  // ("listen tcp :7081: address already in use") otherwise.
  static core::Result<std::shared_ptr<HttpServer>> Start(std::int64_t port, UiLogBuffer* uiLog);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::int64_t port() const { return port_; }
  // The console's log buffer, or nullptr.
  UiLogBuffer* uiLog() const { return uiLog_; }
  // Stops serving and joins the server thread; idempotent.
  void stop();

  struct Impl;

 private:
  HttpServer(std::unique_ptr<Impl> impl, std::int64_t port, UiLogBuffer* uiLog);
  std::unique_ptr<Impl> impl_;
  std::int64_t port_;
  UiLogBuffer* uiLog_;
};

// Starts the console of the manager. Already running: no error while the
// manager's restart flag is set, else "Http server already started". A port
// that accepts a connection on the local host within one second: "Http
// server port N already in use". Otherwise the socket is bound before the
// call returns, and a bind failure is returned as the error.
core::Result<void> startHttpServer(Txmanager& m, std::int64_t port, UiLogBuffer* uiLog);

// Stops the manager's console when one runs (tests, restart of a process).
void stopHttpServer(Txmanager& m);

}  // namespace xm
