#include "common/core/signal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

namespace core {

namespace {

struct Registration {
  const SignalNotify* owner;
  Chan<int> ch;
  int sig;
};

// The process's signal delivery. The handler only writes the signal's
// number into a pipe; the delivery thread reads it and sends it on.
struct Hub {
  std::mutex life;                         // registrations, dispositions, the thread's start and join
  std::mutex deliver;                      // guards regs; taken by the delivery thread
  std::vector<Registration> regs;          // guarded by deliver (written under life as well)
  std::map<int, struct sigaction> saved;   // guarded by life: dispositions to restore
  std::thread thread;                      // guarded by life
  int rfd = -1;                            // guarded by life; the pipe lives as long as the process
  std::atomic<bool> stopping{false};
};

// Never destroyed: a signal may still arrive while the process exits.
Hub& hub() {
  static Hub* h = new Hub;
  return *h;
}

// Read by the handler; set once, before any handler is installed.
std::atomic<int> gWakeFd{-1};

// Byte 0 wakes the delivery thread to see whether it is to stop.
constexpr unsigned char kWake = 0;

extern "C" void onSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  const int fd = gWakeFd.load(std::memory_order_relaxed);
  // A full pipe loses the signal, which is as good as a full channel.
  if (fd >= 0) (void)!::write(fd, &b, 1);
  errno = saved;
}

void deliverLoop(Hub& h, int rfd) {
  for (;;) {
    pollfd p{rfd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
    unsigned char b = 0;
    const ssize_t n = ::read(rfd, &b, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;  // the write end is never closed; nothing else ends the pipe
    if (b == kWake) {
      if (h.stopping.load()) return;
      continue;
    }
    std::lock_guard<std::mutex> lk(h.deliver);
    for (const Registration& r : h.regs) {
      if (r.sig == b) r.ch.TrySend(r.sig);
    }
  }
}

// Makes the pipe on first use; false when the system refuses one.
bool ensurePipe(Hub& h) {
  if (h.rfd >= 0) return true;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("signal delivery: pipe");
    return false;
  }
  for (int fd : fds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  h.rfd = fds[0];
  gWakeFd.store(fds[1]);
  return true;
}

bool registered(const Hub& h, int sig) {
  for (const Registration& r : h.regs) {
    if (r.sig == sig) return true;
  }
  return false;
}

}  // namespace

SignalNotify::SignalNotify(Chan<int> ch, std::initializer_list<int> signals) : ch_(std::move(ch)), signals_(signals) {
  Hub& h = hub();
  std::lock_guard<std::mutex> life(h.life);
  if (!ensurePipe(h)) {
    stopped_ = true;
    return;
  }
  if (!h.thread.joinable()) {
    // Signals caught after the previous listeners went are not theirs to
    // hand to new ones.
    unsigned char stale[64];
    while (::read(h.rfd, stale, sizeof stale) > 0) {
    }
    h.stopping.store(false);
    h.thread = std::thread(deliverLoop, std::ref(h), h.rfd);
  }
  for (int sig : signals_) {
    {
      std::lock_guard<std::mutex> lk(h.deliver);
      h.regs.push_back({this, ch_, sig});
    }
    if (h.saved.count(sig) != 0) continue;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    struct sigaction old {};
    if (::sigaction(sig, &sa, &old) == 0) h.saved[sig] = old;
  }
}

SignalNotify::~SignalNotify() { Stop(); }

void SignalNotify::Stop() {
  Hub& h = hub();
  std::lock_guard<std::mutex> life(h.life);
  if (stopped_) return;
  stopped_ = true;
  {
    std::lock_guard<std::mutex> lk(h.deliver);
    std::erase_if(h.regs, [this](const Registration& r) { return r.owner == this; });
  }
  for (int sig : signals_) {
    auto it = h.saved.find(sig);
    if (it == h.saved.end() || registered(h, sig)) continue;
    ::sigaction(sig, &it->second, nullptr);
    h.saved.erase(it);
  }
  if (h.regs.empty() && h.thread.joinable()) {
    h.stopping.store(true);
    const unsigned char b = kWake;
    // The pipe is empty enough: the thread drains it continually.
    while (::write(gWakeFd.load(), &b, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
      std::this_thread::yield();
    }
    h.thread.join();
  }
}

}  // namespace core
