// The agent's HTTP console: the server, started on the console port and
// serving each request on a thread of its pool until it is stopped, and the
// request handling every page goes through.
//
// The console listens on 127.0.0.1 unless KIV_UI_LISTEN names another
// address. It answers only requests whose Host names this host; a request
// that changes anything (a scheduler command, the debug switch, a task save
// or add, a heap dump, the console's stop) must be a POST that carries the
// console's token, a random value made at start-up and placed in its own
// forms, and an Origin, when one is sent, of the console itself. Anything
// else is refused with 403 and changes nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/core/result.h"
#include "xm/console/xmhttputil.h"
#include "xm/model/xmmanager.h"

namespace xm {

class UiLogBuffer;

// A listening console: the socket is bound and listening when the object
// exists; requests are read on its own thread and served by its workers.
// Destruction stops the server and joins its threads.
class HttpServer {
 public:
  // Binds the listen address and port and starts serving the manager;
  // the bind or listen error ("listen tcp 127.0.0.1:7081: address already
  // in use") otherwise.
  static core::Result<std::shared_ptr<HttpServer>> Start(Txmanager& m, std::int64_t port, UiLogBuffer* uiLog);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::int64_t port() const { return port_; }
  // The console's log buffer, or nullptr.
  UiLogBuffer* uiLog() const { return uiLog_; }
  // The settings requests are served with (the token among them).
  const ConsoleSettings& settings() const;
  // Stops serving and joins the server's threads; idempotent.
  void stop();
  // Whether the console's own stop page has set its stop going.
  bool selfStopping() const;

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
// The stop the user signal asks for: "Http server already stopped" when it
// is not running, "Http server already stopping" while the stop of its own
// stop page is under way (that stop is left to end the console once).
core::Result<void> stopConsole(Txmanager& m);

// The address the console listens on: KIV_UI_LISTEN, else 127.0.0.1.
std::string consoleListenAddress();
// The names and addresses of this host a request's Host may carry, lower
// case: localhost, the host names, the loopback and interface addresses and
// the listen address.
std::set<std::string> consoleHostNames(const std::string& listenAddress);
// A new random token.
std::string newConsoleToken();

struct WireRequest;
// A request as read off the wire, as the pages see it: the path decoded,
// the fields of the query and of a posted form.
ConsoleRequest toConsoleRequest(const WireRequest& req);

// One request through the console's checks, routes and pages.
ConsoleReply serveRequest(const ConsoleSettings& s, const ConsoleRequest& r);

}  // namespace xm
