#include "rc/rchttp.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <httplib.h>

#include "common/core/error.h"
#include "common/core/text.h"

namespace rc {
namespace {

// Connections served at the same time; further ones wait for a thread.
constexpr std::size_t kMaxConnectionThreads = 256;

// One thread for each connection, up to a limit. Finished threads are
// joined as new connections come and at shutdown, which waits for all.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::size_t limit) : limit_(limit) {}
  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> lock(mu_);
    joinFinished();
    if (running_ < limit_) {
      start(std::move(fn));
    } else {
      waiting_.push_back(std::move(fn));
    }
  }

  void shutdown() override {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [this] { return running_ == 0 && waiting_.empty(); });
    joinFinished();
  }

 private:
  // Called with mu_ held.
  void start(std::function<void()> fn) {
    ++running_;
    const std::uint64_t id = nextID_++;
    threads_.emplace(id, std::thread([this, id, fn = std::move(fn)]() mutable { run(id, std::move(fn)); }));
  }

  void run(std::uint64_t id, std::function<void()> fn) {
    for (;;) {
      fn();
      std::lock_guard<std::mutex> lock(mu_);
      if (waiting_.empty()) {
        --running_;
        finished_.push_back(id);
        idle_.notify_all();
        return;
      }
      fn = std::move(waiting_.front());
      waiting_.pop_front();
    }
  }

  // Called with mu_ held; the threads joined have left run().
  void joinFinished() {
    for (std::uint64_t id : finished_) {
      auto it = threads_.find(id);
      it->second.join();
      threads_.erase(it);
    }
    finished_.clear();
  }

  const std::size_t limit_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t running_ = 0;                          // guarded by mu_
  std::uint64_t nextID_ = 0;                         // guarded by mu_
  std::map<std::uint64_t, std::thread> threads_;     // guarded by mu_
  std::vector<std::uint64_t> finished_;              // guarded by mu_
  std::deque<std::function<void()>> waiting_;        // guarded by mu_
};

// The media type without its parameters, in lower case.
std::string mediaType(const httplib::Request& req) {
  std::string ct = req.get_header_value("Content-Type");
  return core::ToLower(core::TrimSpace(ct.substr(0, ct.find(';'))));
}

// The connection's socket: the one whose peer is the request's client and
// whose own port is the request's; -1 when none is (the library does not
// hand the socket to handlers).
int connectionSocket(const httplib::Request& req) {
  unsigned char want[sizeof(in6_addr)] = {};
  const bool v6 = ::inet_pton(AF_INET6, req.remote_addr.c_str(), want) == 1;
  if (!v6 && ::inet_pton(AF_INET, req.remote_addr.c_str(), want) != 1) return -1;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int found = -1;
  while (const dirent* e = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(fds)) continue;
    sockaddr_storage peer{}, own{};
    socklen_t peerLen = sizeof peer, ownLen = sizeof own;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 ||
        ::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&own), &ownLen) != 0) {
      continue;
    }
    bool match = false;
    if (v6 && peer.ss_family == AF_INET6 && own.ss_family == AF_INET6) {
      const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
      const auto& o = reinterpret_cast<const sockaddr_in6&>(own);
      match = std::memcmp(&p.sin6_addr, want, sizeof(in6_addr)) == 0 && ntohs(p.sin6_port) == req.remote_port &&
              ntohs(o.sin6_port) == req.local_port;
    } else if (!v6 && peer.ss_family == AF_INET && own.ss_family == AF_INET) {
      const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
      const auto& o = reinterpret_cast<const sockaddr_in&>(own);
      match = std::memcmp(&p.sin_addr, want, sizeof(in_addr)) == 0 && ntohs(p.sin_port) == req.remote_port &&
              ntohs(o.sin_port) == req.local_port;
    }
    if (match) {
      found = static_cast<int>(fd);
      break;
    }
  }
  ::closedir(fds);
  return found;
}

// Tells whether the client of a request has closed its connection. The
// socket is found at the first question, and stays the request's while the
// handler runs (the library closes it only afterwards).
std::function<bool()> clientGoneProbe(const httplib::Request& req) {
  auto fd = std::make_shared<std::optional<int>>();
  return [fd, &req] {
    if (!*fd) *fd = connectionSocket(req);
    if (**fd < 0) return false;
    pollfd p{**fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  };
}

Request convert(const httplib::Request& req) {
  Request r;
  r.clientGone = clientGoneProbe(req);
  r.method = req.method;
  r.path = req.path;
  if (auto p = req.target.find("://"); p != std::string::npos && req.target.find('/') > p) {
    r.scheme = req.target.substr(0, p);
  }
  for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
  r.host = req.get_header_value("Host");
  r.hasOrigin = req.has_header("Origin");
  r.origin = req.get_header_value("Origin");
  // A v4 client of the dual-stack listener shows as itself.
  r.remoteAddr = req.remote_addr.starts_with("::ffff:") && req.remote_addr.find('.') != std::string::npos
                     ? req.remote_addr.substr(7)
                     : req.remote_addr;
  r.remotePort = req.remote_port;
  return r;
}

// The body's form fields, then the URL query's parameters; the body then
// counts as read into them.
void addParams(const httplib::Request& req, Request& r) {
  if (mediaType(req) == "application/x-www-form-urlencoded" && !r.bodyError) {
    httplib::Params form;
    httplib::detail::parse_query_text(r.body, form);
    for (const auto& [k, v] : form) r.params.emplace_back(k, v);
    r.formBytes = r.body.size();
    r.body.clear();
  }
  for (const auto& [k, v] : req.params) r.params.emplace_back(k, v);
}

void send(const Reply& w, httplib::Response& res) {
  res.status = w.status;
  if (!w.body.empty() || !w.contentType.empty()) {
    res.set_content(w.body, w.contentType.empty() ? "text/plain; charset=utf-8" : w.contentType.c_str());
  }
  // A body left unread must not be taken for the next request.
  if (w.status == 413 || w.status == 415) res.set_header("Connection", "close");
}

}  // namespace

struct HttpServer::Impl {
  Handler handler;
  std::size_t maxBody;
  httplib::Server svr;

  // GET, OPTIONS and HEAD requests.
  void plain(const httplib::Request& req, httplib::Response& res) {
    Request r = convert(req);
    // The HTTP layer leaves the body of these methods unread: an end point
    // must not take it for an empty payload, nor the connection for a request.
    const bool unread = req.has_header("Transfer-Encoding") ||
                        (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
    if (unread) r.bodyError = core::Error::New("the body of a " + req.method + " request is not read");
    addParams(req, r);
    Reply w;
    handler(r, w);
    send(w, res);
    if (unread) res.set_header("Connection", "close");
  }

  // Requests whose body is read here, byte for byte, up to the limit.
  void withBody(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    Request r = convert(req);
    if (mediaType(req) == "multipart/form-data") {
      r.bodyError = core::Error::New("multipart form bodies are not accepted");
      r.bodyRefusal = 415;
    } else if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      // A request without either has no body: reading one would wait for
      // the client to close.
      bool tooLarge = false;
      const bool ok = reader([&](const char* data, std::size_t n) {
        if (r.body.size() + n > maxBody) {
          tooLarge = true;
          return false;
        }
        r.body.append(data, n);
        return true;
      });
      if (tooLarge || res.status == 413) {
        r.bodyError = core::Error::New(core::Sprintf("request body larger than %d bytes", maxBody));
        r.bodyRefusal = 413;
      } else if (!ok) {
        r.bodyError = core::Error::New("request body read failed: unexpected end of the body");
      }
    }
    addParams(req, r);
    Reply w;
    handler(r, w);
    send(w, res);
  }
};

HttpServer::HttpServer(Handler handler, std::size_t maxBody) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->maxBody = maxBody;
  Impl* impl = impl_.get();
  auto& svr = impl_->svr;
  svr.new_task_queue = [] { return new ConnectionThreads(kMaxConnectionThreads); };
  svr.set_payload_max_length(maxBody);
  auto plain = [impl](const httplib::Request& req, httplib::Response& res) { impl->plain(req, res); };
  auto body = [impl](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    impl->withBody(req, res, reader);
  };
  svr.Get(".*", plain);
  svr.Options(".*", plain);
  svr.Post(".*", body);
  svr.Put(".*", body);
  svr.Patch(".*", body);
  svr.Delete(".*", body);
}

HttpServer::~HttpServer() { Stop(); }

core::Result<void> HttpServer::Bind(std::int64_t port) {
  const std::string where = core::Sprintf("tcp :%d", port);
  if (port < 0 || port > 65535) return core::Error::New("listen " + where + ": invalid port");
  // Both families where the host has them; IPv4 alone where it has no IPv6.
  errno = 0;
  if (impl_->svr.bind_to_port("::", static_cast<int>(port))) return core::Ok();
  int err = errno;
  if (err == EADDRINUSE || err == EACCES) return core::OSError("listen", where, err);
  errno = 0;
  if (impl_->svr.bind_to_port("0.0.0.0", static_cast<int>(port))) return core::Ok();
  err = errno != 0 ? errno : EADDRINUSE;
  return core::OSError("listen", where, err);
}

void HttpServer::Serve() { (void)impl_->svr.listen_after_bind(); }

void HttpServer::Stop() { impl_->svr.stop(); }

}  // namespace rc
