// The console server: its start and stop, the listen address, the host
// names and token of the checks, the glue to its transport, the icon.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "common/core/error.h"
#include "common/core/text.h"
#include "common/sysutil/hostname.h"
#include "xm/console/xmhttp.h"
#include "xm/console/xmhttprowcache.h"
#include "xm/console/xmhttpwire.h"
#include "common/core/encoding.h"
#include "xm/log/xmlogr.h"

namespace xm {

struct HttpServer::Impl {
  std::unique_ptr<WireServer> wire;
  ConsoleSettings settings;
  std::atomic<bool> selfStopping{false};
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

// name=value pairs joined by '&', '+' a blank, percent-escapes decoded.
void addFields(std::string_view text, std::multimap<std::string, std::string>& form) {
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t amp = text.find('&', from);
    std::string_view pair = text.substr(from, amp == std::string_view::npos ? std::string_view::npos : amp - from);
    from = amp == std::string_view::npos ? text.size() + 1 : amp + 1;
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    form.emplace(core::PercentDecode(name, true), core::PercentDecode(value, true));
  }
}

}  // namespace

ConsoleRequest toConsoleRequest(const WireRequest& req) {
  ConsoleRequest r;
  // A HEAD is answered as the GET it stands for, without the body.
  r.method = req.method == "HEAD" ? "GET" : req.method;
  r.target = req.target;
  std::size_t q = req.target.find('?');
  r.path = core::PercentDecode(std::string_view(req.target).substr(0, q));
  r.host = req.header("Host");
  r.hasOrigin = req.hasHeader("Origin");
  r.origin = req.header("Origin");
  r.remote = req.remoteAddr.find(':') != std::string::npos
                 ? "[" + req.remoteAddr + "]:" + std::to_string(req.remotePort)
                 : req.remoteAddr + ":" + std::to_string(req.remotePort);
  if (q != std::string::npos) addFields(std::string_view(req.target).substr(q + 1), r.form);
  std::string type = core::ToLower(req.header("Content-Type"));
  if (r.method == "POST" && type.rfind("application/x-www-form-urlencoded", 0) == 0) addFields(req.body, r.form);
  return r;
}

namespace {

WireReply answer(const ConsoleSettings& s, WireRequest& req) {
  WireReply w;
  if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") {
    w.status = 405;
    w.headers = {{"Allow", "GET, POST"}, {"Content-Type", "text/plain; charset=utf-8"}};
    w.body = "Method not allowed\n";
    return w;
  }
  ConsoleReply reply = serveRequest(s, toConsoleRequest(req));
  w.status = reply.status;
  w.headers = {
      {"Content-Type", reply.contentType},
      // Pages may not be framed by other sites, so no page of theirs can
      // lay the console's buttons under a user's clicks.
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy", "frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"},
  };
  w.body = std::move(reply.body);
  w.insert = std::move(reply.insert);
  w.insertAt = reply.insertAt;
  w.afterSent = std::move(reply.afterSent);
  return w;
}

}  // namespace

std::string consoleListenAddress() {
  const char* v = std::getenv("KIV_UI_LISTEN");
  std::string a = v == nullptr ? "" : core::TrimSpace(v);
  return a.empty() ? "127.0.0.1" : a;
}

std::set<std::string> consoleHostNames(const std::string& listenAddress) {
  std::set<std::string> names = {"localhost", "127.0.0.1", "::1"};
  // A wildcard address names no host a browser could have addressed.
  if (listenAddress != "0.0.0.0" && listenAddress != "::") names.insert(core::ToLower(listenAddress));
  for (const std::string& n : {sysutil::Hostname(), sysutil::ShortHostname()})
    if (!n.empty()) names.insert(core::ToLower(n));
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0') names.insert(core::ToLower(buf));
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr) continue;
      char text[INET6_ADDRSTRLEN] = {};
      if (i->ifa_addr->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      else if (i->ifa_addr->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
      if (text[0] != '\0') names.insert(text);
    }
    ::freeifaddrs(list);
  }
  return names;
}

std::string newConsoleToken() {
  unsigned char bytes[24] = {};
  std::ifstream rnd("/dev/urandom", std::ios::binary);
  if (!rnd.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
    std::random_device dev;
    for (auto& b : bytes) b = static_cast<unsigned char>(dev());
  }
  std::string token;
  for (unsigned char b : bytes) token += core::Sprintf("%02x", static_cast<int>(b));
  return token;
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl, std::int64_t port, UiLogBuffer* uiLog)
    : impl_(std::move(impl)), port_(port), uiLog_(uiLog) {}

HttpServer::~HttpServer() { stop(); }

const ConsoleSettings& HttpServer::settings() const { return impl_->settings; }

bool HttpServer::selfStopping() const { return impl_ && impl_->selfStopping.load(); }

void HttpServer::stop() {
  if (impl_ && impl_->wire) impl_->wire->stop();
}

core::Result<std::shared_ptr<HttpServer>> HttpServer::Start(Txmanager& m, std::int64_t port, UiLogBuffer* uiLog) {
  if (port < 1 || port > 65535) return core::Error::New(core::Sprintf("Http server port %d not valid", port));
  auto impl = std::make_unique<Impl>();
  const std::string listen = consoleListenAddress();
  ConsoleSettings& s = impl->settings;
  s.manager = &m;
  s.token = newConsoleToken();
  s.hostNames = consoleHostNames(listen);
  s.taskRows = std::make_shared<TaskRowCache>();
  s.shareRows = true;

  const ConsoleSettings* settings = &impl->settings;
  auto wire = WireServer::Bind(listen, static_cast<int>(port), WireLimits{},
                               [settings](WireRequest& req) { return answer(*settings, req); });
  if (!wire) return wire.error();
  WireServer* raw = wire->get();
  // The stop page ends the console from its own serving thread once the
  // page is out; the manager then no longer counts it as started.
  std::atomic<bool>* selfStopping = &impl->selfStopping;
  s.stopSelf = [raw, selfStopping] {
    selfStopping->store(true);
    raw->requestStop();
  };
  raw->onSelfStop([&m] {
    m.httpStarted = false;
    lgi(3, "httpServerStopped");
  });
  impl->wire = std::move(*wire);
  lgi(3, "commandServerPort", "port", port);
  impl->wire->start();
  return std::shared_ptr<HttpServer>(new HttpServer(std::move(impl), port, uiLog));
}

namespace {
// Starts and stops come from the scheduler (SIGUSR1) and from the stop
// page's own thread; one at a time.
std::mutex lifecycleMu;
}  // namespace

core::Result<void> startHttpServer(Txmanager& m, std::int64_t port, UiLogBuffer* uiLog) {
  std::lock_guard<std::mutex> lk(lifecycleMu);
  if (m.httpStarted.load()) {
    if (m.restart.load()) return core::Ok();
    return core::Error::New("Http server already started");
  }
  if (portAnswers(port, std::chrono::seconds(1)))
    return core::Error::New(core::Sprintf("Http server port %d already in use", port));
  auto srv = HttpServer::Start(m, port, uiLog);
  if (!srv) return srv.error();
  m.msgLog = uiLog;
  m.httpServer = *srv;
  m.httpStarted = true;
  return core::Ok();
}

namespace {
void stopLocked(Txmanager& m) {
  if (auto s = m.httpServer) s->stop();
  m.httpServer.reset();
  m.httpStarted = false;
}
}  // namespace

void stopHttpServer(Txmanager& m) {
  std::lock_guard<std::mutex> lk(lifecycleMu);
  stopLocked(m);
}

core::Result<void> stopConsole(Txmanager& m) {
  std::lock_guard<std::mutex> lk(lifecycleMu);
  if (!m.httpStarted.load()) return core::Error::New("Http server already stopped");
  // Stopping it again would race the serving thread's own end and record
  // the stop twice.
  if (auto s = m.httpServer; s && s->selfStopping()) return core::Error::New("Http server already stopping");
  stopLocked(m);
  return core::Ok();
}

// --- the icon -----------------------------------------------------------------

namespace {

void put16(std::string& s, unsigned v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& s, unsigned v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

// One 4-bit image with its palette and transparency mask: a light ring on
// the console's dark blue.
std::string iconImage(int n) {
  std::string s;
  put32(s, 40);
  put32(s, static_cast<unsigned>(n));
  put32(s, static_cast<unsigned>(2 * n));  // colour and mask halves
  put16(s, 1);
  put16(s, 4);
  put32(s, 0);
  put32(s, static_cast<unsigned>(n * n / 2 + n * ((n + 31) / 32) * 4));
  for (int i = 0; i < 4; ++i) put32(s, 0);
  static const unsigned kPalette[16] = {0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080,
                                        0x008080, 0xc0c0c0, 0x808080, 0xff0000, 0x00ff00, 0xffff00,
                                        0x0000ff, 0xff00ff, 0x00ffff, 0xffffff};
  for (unsigned c : kPalette) put32(s, c);  // stored blue, green, red, 0
  const double mid = (n - 1) / 2.0;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; x += 2) {
      auto colour = [&](int px) {
        double d = std::hypot(px - mid, y - mid) / (n / 2.0);
        return d < 0.45 ? 4 : d < 0.8 ? 14 : 1;
      };
      s += static_cast<char>((colour(x) << 4) | colour(x + 1));
    }
  }
  s.append(static_cast<std::size_t>(n * ((n + 31) / 32) * 4), '\0');  // nothing transparent
  return s;
}

}  // namespace

const std::string& faviconIcon() {
  static const std::string icon = [] {
    std::string big = iconImage(32), small = iconImage(16);
    std::string s;
    put16(s, 0);
    put16(s, 1);
    put16(s, 2);
    unsigned offset = 6 + 2 * 16;
    for (const auto* img : {&big, &small}) {
      int n = img == &big ? 32 : 16;
      s += static_cast<char>(n);
      s += static_cast<char>(n);
      s += static_cast<char>(16);  // colours
      s += '\0';
      put16(s, 1);
      put16(s, 4);
      put32(s, static_cast<unsigned>(img->size()));
      put32(s, offset);
      offset += static_cast<unsigned>(img->size());
    }
    return s + big + small;
  }();
  return icon;
}

}  // namespace xm
