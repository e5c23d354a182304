/*
 * Finds a request's socket among the process's descriptors, runs connection jobs on threads, and
 * picks the injected fault a request gets. ServeFault ties this together: it asks
 * FaultList::Match, waits on StopSignal for a delay, then drops the connection or fills in an
 * answer. Connection jobs run, and threads are joined, without a lock held here.
 */
#include "testing/http_faults.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string_view>
#include <utility>

namespace ztest::internal {

namespace {

// Calls fn(fd, local port, peer port) for each connected IPv4 socket of the
// process until it returns false.
template <typename Fn>
void ForEachConnection(Fn fn) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == dirfd(dir)) continue;
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET) continue;
    // A listening socket has no peer, so it is passed over here and ShutdownConnections leaves the
    // listener alone.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (!fn(fd, int(ntohs(local.sin_port)), int(ntohs(peer.sin_port)))) break;
  }
  closedir(dir);
}

}  // namespace

void DropConnection(const httplib::Request& req) {
  ForEachConnection([&](int fd, int local, int peer) {
    // A client in this same process holds the other end with the two ports swapped, so its
    // descriptor does not match.
    if (local != req.local_port || peer != req.remote_port) return true;
    ::shutdown(fd, SHUT_RDWR);
    return false;
  });
}

void ShutdownConnections(int port) {
  ForEachConnection([&](int fd, int local, int) {
    if (local == port) ::shutdown(fd, SHUT_RDWR);
    return true;
  });
}

ConnectionThreads::~ConnectionThreads() { shutdown(); }

void ConnectionThreads::enqueue(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(fn));
  // Every idle thread takes one job; a job beyond them gets a new thread.
  if (jobs_.size() > idle_ && threads_.size() < max_) {
    threads_.emplace_back([this] { work(); });
  } else {
    cv_.notify_one();
  }
}

void ConnectionThreads::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Workers need mu_ to finish, so they are joined outside the lock. The swap leaves threads_
    // empty, so a second call, such as the destructor's, joins nothing.
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

void ConnectionThreads::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (jobs_.empty()) return;  // stopping, nothing left to serve
    auto fn = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    fn();
    lock.lock();
  }
}

void FaultList::Add(Fault fault) {
  std::lock_guard lock(mu_);
  faults_.push_back({std::move(fault), 0});
}

void FaultList::Clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::optional<Fault> FaultList::Match(const httplib::Request& req) {
  std::lock_guard lock(mu_);
  std::optional<Fault> hit;
  for (auto& fs : faults_) {
    const Fault& f = fs.fault;
    if ((!f.method.empty() && f.method != req.method) || !std::string_view(req.path).starts_with(f.path_prefix)) {
      continue;
    }
    int n = ++fs.seen;
    // With nth 2 and times 3, matching requests 2, 3 and 4 are hit; with times 0 or less every one
    // from nth on is.
    bool in_range = n >= f.nth && (f.times <= 0 || n < f.nth + f.times);
    if (in_range && !hit) hit = f;
  }
  return hit;
}

void StopSignal::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::Wait(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [this] { return stopping_; });
  return !stopping_;
}

bool ServeFault(FaultList& faults, StopSignal& stop, const httplib::Request& req, httplib::Response& res,
                const char* textType) {
  auto f = faults.Match(req);
  if (!f) return false;
  // A delay combines with what follows: without drop or status, the request is served normally
  // once the wait is over.
  if (f->delay.count() > 0 && !stop.Wait(f->delay)) {
    DropConnection(req);
    return true;
  }
  if (f->drop) {
    DropConnection(req);
    res.status = 500;
    return true;
  }
  if (f->status != 0) {
    res.status = f->status;
    res.set_content(f->body, textType);
    return true;
  }
  return false;
}

}  // namespace ztest::internal
