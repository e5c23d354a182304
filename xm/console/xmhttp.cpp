#include "xm/console/xmhttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <httplib.h>

#include "common/core/error.h"
#include "common/core/text.h"

namespace xm {

struct HttpServer::Impl {
  httplib::Server svr;
  std::thread thread;
  std::atomic<bool> done{false};  // the serving loop has returned
};

namespace {

// Whether something accepts a TCP connection on 127.0.0.1:port within the
// time-out.
bool portAnswers(std::int64_t port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

constexpr const char* kPlaceholderPage =
    "<!DOCTYPE html>\n<html><head><title>zol-ops-agent</title></head>"
    "<body><h1>zol-ops-agent</h1><p>The console pages are not available in this build.</p></body></html>\n";

}  // namespace

HttpServer::HttpServer(std::unique_ptr<Impl> impl, std::int64_t port, UiLogBuffer* uiLog)
    : impl_(std::move(impl)), port_(port), uiLog_(uiLog) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  // A stop before the serving loop has begun does nothing, and the loop
  // would then accept for ever: ask again until it has returned.
  while (!impl_->done.load()) {
    impl_->svr.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  impl_->thread.join();
}

core::Result<std::shared_ptr<HttpServer>> HttpServer::Start(std::int64_t port, UiLogBuffer* uiLog) {
  if (port < 1 || port > 65535) return core::Error::New(core::Sprintf("Http server port %d not valid", port));
  auto impl = std::make_unique<Impl>();
  impl->svr.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kPlaceholderPage, "text/html; charset=utf-8");
  });
  errno = 0;
  if (!impl->svr.bind_to_port("0.0.0.0", static_cast<int>(port))) {
    int err = errno != 0 ? errno : EADDRINUSE;
    return core::OSError("listen", core::Sprintf("tcp :%d", port), err);
  }
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    raw->svr.listen_after_bind();
    raw->done = true;
  });
  return std::shared_ptr<HttpServer>(new HttpServer(std::move(impl), port, uiLog));
}

core::Result<void> startHttpServer(Txmanager& m, std::int64_t port, UiLogBuffer* uiLog) {
  if (m.httpStarted.load()) {
    if (m.restart.load()) return core::Ok();
    return core::Error::New("Http server already started");
  }
  if (portAnswers(port, std::chrono::seconds(1)))
    return core::Error::New(core::Sprintf("Http server port %d already in use", port));
  auto srv = HttpServer::Start(port, uiLog);
  if (!srv) return srv.error();
  m.msgLog = uiLog;
  m.httpServer = *srv;
  m.httpStarted = true;
  return core::Ok();
}

void stopHttpServer(Txmanager& m) {
  if (auto s = m.httpServer) s->stop();
  m.httpServer.reset();
  m.httpStarted = false;
}

}  // namespace xm
