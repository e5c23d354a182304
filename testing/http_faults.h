// Fault injection and connection handling shared by the in-process test
// servers of this library: which fault a request hits, waits that end when
// the server stops, dropping a request's connection, and the threads that
// serve kept-alive connections. Internal to zol_testing.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "testing/consul_test_server.h"  // Fault

namespace ztest::internal {

// Shuts down the accepted connection a request came in on, so the client
// sees the connection close without an answer. httplib hands handlers no
// socket, so the descriptor is found by its two port numbers; the server
// still closes it afterwards.
void DropConnection(const httplib::Request& req);

// Shuts down every connection this process accepted on the port, so that
// threads waiting for a kept-alive connection's next request end at once.
void ShutdownConnections(int port);

// One thread per open connection, up to `max` (further connections wait
// for a free thread): a kept-alive connection holds its thread while it
// idles, so a fixed small pool would let a few idle or slow clients starve
// every other one. Threads stay for later connections until shutdown.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::size_t max) : max_(max) {}
  ~ConnectionThreads() override;
  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

 private:
  void work();

  const std::size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The faults a server was given, each with the number of requests it matched.
class FaultList {
 public:
  void Add(Fault fault);
  void Clear();
  // The first fault hit by this request, counting it for every matching fault.
  std::optional<Fault> Match(const httplib::Request& req);

 private:
  struct State {
    Fault fault;
    int seen = 0;
  };
  std::mutex mu_;
  std::vector<State> faults_;  // guarded by mu_
};

// Cuts waits inside handlers short once the server stops.
class StopSignal {
 public:
  void Stop();
  // Waits `d`, or less when stopped; false when stopped.
  bool Wait(std::chrono::milliseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
};

// Acts on the fault the request hits, if any (see Fault); a status answer
// carries the body as `textType`. True when the fault took the request over,
// false when it is to be served normally.
bool ServeFault(FaultList& faults, StopSignal& stop, const httplib::Request& req, httplib::Response& res,
                const char* textType);

}  // namespace ztest::internal
