// The console's task list page over 1,000 tasks against a static server
// sending the same bytes. Four clients each keep one connection alive and
// ask for the page over and over; an iteration is 200 pages. The static
// server reads each request head and writes the stored reply, one thread
// per connection. A connection the server closes while its client keeps it
// alive is counted (it should never happen).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/common/ratio.h"
#include "common/core/uniquefd.h"
#include "xm/console/xmhttp.h"
#include "xm/model/xmmanager.h"
#include "xm/model/xmstatus.h"
#include "xm/options/xmoptions.h"

namespace {

// Compares how many pages per second two HTTP servers in this process deliver to the same kind of
// loopback clients. main fills the task table, starts the console on a free port and fetches the
// page once; that body, under a fixed head, becomes pageReply. Both benchmarks go through run,
// which opens the clients' connections and times rounds of requests on them. main has to set
// consolePort and pageReply before the benchmarks start, since the static server takes pageReply
// when its benchmark first runs.
constexpr int kTasks = 1000;
constexpr int kClients = 4;
constexpr int kPagesPerClient = 50;
const std::string kRequest = "GET /ui%20list HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

core::UniqueFd connectTo(int port) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return core::UniqueFd();
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendAll(int fd, const std::string& s) {
  std::size_t at = 0;
  while (at < s.size()) {
    // send may take only part of the text, so the loop goes on from at; MSG_NOSIGNAL turns a write
    // to a closed connection into an error return instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// One reply off a kept connection: head, then Content-Length bytes; false
// when the server closed it.
bool readReply(int fd, std::string& buf, std::string& body) {
  for (;;) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto cl = buf.find("Content-Length: ");
      // A missing header gives npos, which is greater than end, so the length is then 0. 16 is the
      // length of the header name with its colon and space. With end at 100 and a length of 500,
      // the reply is complete once buf holds 604 bytes.
      std::size_t len = cl < end ? std::stoul(buf.substr(cl + 16)) : 0;
      if (buf.size() >= end + 4 + len) {
        body = buf.substr(end + 4, len);
        // Bytes received past this reply stay in buf, and the next call looks at them before it
        // receives more.
        buf.erase(0, end + 4 + len);
        return true;
      }
    }
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// Clients kept across iterations, so that keep-alive is what is measured.
struct Clients {
  int port = 0;
  // During a round client i uses only fds[i] and the vector keeps its size, so the threads need no
  // lock; the two counters are shared and therefore atomic.
  std::vector<core::UniqueFd> fds;
  std::atomic<long> closed{0};
  std::atomic<long> pages{0};
  explicit Clients(int p) : port(p) {
    for (int i = 0; i < kClients; ++i) fds.push_back(connectTo(port));
  }
  // Four threads of 50 requests make the 200 pages of an iteration, and starting and joining the
  // threads is part of the timed work.
  void round() {
    std::vector<std::thread> ts;
    for (int i = 0; i < kClients; ++i) {
      ts.emplace_back([this, i] {
        std::string buf, body;
        for (int k = 0; k < kPagesPerClient; ++k) {
          if (!sendAll(fds[i].get(), kRequest) || !readReply(fds[i].get(), buf, body)) {
            // A failed page is not asked for again: it counts in closed and not in pages. The
            // half-read reply is dropped with the old connection, or its bytes would be taken for
            // the start of the next one.
            ++closed;
            fds[i] = connectTo(port);
            buf.clear();
            continue;
          }
          ++pages;
        }
      });
    }
    for (auto& t : ts) t.join();
  }
};

xm::Txmanager& manager() {
  static xm::Txmanager m;
  if (m.Tasks.empty()) {
    for (int i = 0; i < kTasks; ++i) {
      xm::TaskInfo t;
      t.TaskName = "task" + std::to_string(i);
      t.Description = "Task number " + std::to_string(i) + " of the bench";
      t.HostType = "any";
      t.TaskRunType = "periodic";
      t.ExeFreq.SetDuration(std::chrono::minutes(5));
      t.CollectorPgm = "collect.sh";
      t.CollectorParm = "-all -url amqp://u:pw@broker/vh";
      t.CollectorType = "ext";
      t.Publisher = "none";
      t.PublishPgm = "none";
      t.Environment = "A=1;DB_PASSWORD=x";
      xm::TaskInfo* stored = m.Tasks.append(t);
      m.mapNewTaskName(t.TaskName, stored);
      xm::setTaskStatus(*stored, xm::kStopped);
    }
  }
  return m;
}

// Binding to port 0 makes the kernel pick a port, which getsockname then reads back; the socket
// closes on return so that the server can bind the number.
int freePort() {
  const core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The baseline: one thread per connection, the stored reply for every
// request head read.
class StaticServer {
 public:
  explicit StaticServer(std::string reply) : reply_(std::move(reply)) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_.get(), 64);
    accepter_ = std::thread([this] {
      for (;;) {
        core::UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c) return;
        int one = 1;
        ::setsockopt(c.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([this, c = std::move(c)] {
          std::string buf;
          char chunk[16384];
          for (;;) {
            auto end = buf.find("\r\n\r\n");
            if (end == std::string::npos) {
              ssize_t n = ::recv(c.get(), chunk, sizeof chunk, 0);
              if (n <= 0) break;
              buf.append(chunk, static_cast<std::size_t>(n));
              continue;
            }
            buf.erase(0, end + 4);
            if (!sendAll(c.get(), reply_)) break;
          }
        }).detach();
      }
    });
  }
  // Shutting the listening socket down makes the blocked accept4 fail, which ends the accepting
  // thread. The descriptor is closed only after the join, so that thread never calls accept4 on a
  // number already given to another file.
  ~StaticServer() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    accepter_.join();
    fd_.reset();
  }
  int port() const { return port_; }

 private:
  std::string reply_;
  core::UniqueFd fd_;
  int port_ = 0;
  std::thread accepter_;
};

int consolePort = 0;
std::string pageReply;

void run(benchmark::State& state, int port) {
  Clients clients(port);
  for (auto _ : state) clients.round();
  state.SetItemsProcessed(clients.pages.load());
  state.counters["closed_by_server"] = static_cast<double>(clients.closed.load());
}

void BM_ConsoleTaskList(benchmark::State& state) { run(state, consolePort); }

void BM_StaticSameBytes(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count; static
  // keeps one server for all of them.
  static StaticServer server(pageReply);
  run(state, server.port());
}

// The requests run in other threads, so the wall clock is used: the main thread's CPU time would
// leave them out.
BENCHMARK(BM_ConsoleTaskList)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StaticSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  xm::registerOptions();
  xm::u.quiet = true;
  xm::Txmanager& m = manager();
  consolePort = freePort();
  if (auto r = xm::startHttpServer(m, consolePort, nullptr); !r) {
    std::fprintf(stderr, "console: %s\n", r.error().text().c_str());
    return 1;
  }
  // The reply the console sends, head and body, taken once for the
  // static server.
  core::UniqueFd fd = connectTo(consolePort);
  std::string buf, body;
  if (!fd || !sendAll(fd.get(), kRequest) || !readReply(fd.get(), buf, body)) return 1;
  fd.reset();
  // readReply hands back the body alone, so the head is written here; its Content-Length is what
  // lets the clients find the end of each reply.
  pageReply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\nConnection: keep-alive\r\n\r\n" + body;
  std::printf("page: %zu bytes, %d tasks\n", body.size(), kTasks);

  benchmark::Initialize(&argc, argv);
  bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (double r = reporter.Ratio("BM_ConsoleTaskList", "BM_StaticSameBytes"); r > 0) {
    std::printf("console: %.0f pages/s, %.3f of the static server (%.0f pages/s)\n",
                reporter.Rate("BM_ConsoleTaskList"), r, reporter.Rate("BM_StaticSameBytes"));
  }
  xm::stopHttpServer(m);
  return 0;
}
