#include "testing/broker_relay.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace ztest::broker {
namespace {

// The frame the broker sends when an operator closes a connection: a
// method frame on channel 0, connection.close with its reply code and text
// and no failing method.
std::string ForcedCloseFrame() {
  const std::string text = "CONNECTION_FORCED - closed by the test";
  std::string payload;
  auto u16 = [&payload](unsigned v) {
    payload += static_cast<char>((v >> 8) & 0xff);
    payload += static_cast<char>(v & 0xff);
  };
  u16(10);  // connection
  u16(50);  // close
  u16(320);
  payload += static_cast<char>(text.size());
  payload += text;
  u16(0);
  u16(0);
  std::string frame;
  frame += '\x01';  // method
  frame += std::string(2, '\0');
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xff);
  frame += payload;
  frame += '\xce';
  return frame;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Pair {
  int client = -1;
  int broker = -1;  // -1 once closed
  std::string down;  // bytes from the broker that do not make a whole frame yet
  ~Pair() {
    CloseFd(client);
    CloseFd(broker);
  }
};

}  // namespace

struct ClosingRelay::Impl {
  int brokerPort = 0;
  int listen = -1;
  int wake = -1;
  int port = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  int closeRequests = 0;  // asked for, not yet done
  int closeDone = 0;      // how many the last request closed
  std::atomic<int> consumeOks{0};
  std::atomic<int> acks{0};
  std::list<Pair> pairs;  // owned by the relay's thread
  std::thread thread;

  void Accept() {
    int c = ::accept4(listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(brokerPort));
    if (b < 0 || ::connect(b, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (b >= 0) ::close(b);
      ::close(c);
      return;
    }
    // Small frames go out at once, as the broker sends them, not held back
    // for an acknowledgement.
    const int on = 1;
    (void)::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    (void)::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Pair& p = pairs.emplace_back();
    p.client = c;
    p.broker = b;
  }

  // Passes on the whole frames the broker sent; false when the pair is done.
  bool FromBroker(Pair& p) {
    char buf[65536];
    ssize_t n = ::read(p.broker, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    p.down.append(buf, static_cast<std::size_t>(n));
    std::size_t at = 0;
    while (p.down.size() - at >= 7) {
      const auto* h = reinterpret_cast<const unsigned char*>(p.down.data() + at);
      const std::size_t size = (std::size_t{h[3]} << 24) | (std::size_t{h[4]} << 16) | (std::size_t{h[5]} << 8) | h[6];
      if (p.down.size() - at < size + 8) break;
      // basic.consume-ok and basic.ack: method frames of class 60, methods
      // 21 and 80.
      if (h[0] == 1 && size >= 4 && h[7] == 0 && h[8] == 60 && h[9] == 0) {
        if (h[10] == 21) ++consumeOks;
        if (h[10] == 80) ++acks;
      }
      at += size + 8;
    }
    if (!WriteAll(p.client, p.down.data(), at)) return false;
    p.down.erase(0, at);
    return true;
  }

  // Passes on what the client sent, or drops it once the pair is closed
  // (the broker too reads on, for the client's close-ok).
  bool FromClient(Pair& p) {
    char buf[65536];
    ssize_t n = ::read(p.client, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    return p.broker < 0 || WriteAll(p.broker, buf, static_cast<std::size_t>(n));
  }

  int CloseOpen() {
    static const std::string frame = ForcedCloseFrame();
    std::vector<int> sent;
    int closed = 0;
    for (Pair& p : pairs) {
      if (p.broker < 0) continue;
      CloseFd(p.broker);
      p.down.clear();
      if (WriteAll(p.client, frame.data(), frame.size())) sent.push_back(p.client);
      ++closed;
    }
    // A busy machine may hand the bytes over to the client's side later
    // than the write returns: the close counts as made once the client's
    // side has taken all of them (acknowledged them).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int fd : sent) {
      int unacked = 0;
      while (::ioctl(fd, SIOCOUTQ, &unacked) == 0 && unacked > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return closed;
  }

  void Run() {
    while (true) {
      {
        std::lock_guard<std::mutex> lk(mu);
        if (stop) return;
        if (closeRequests > 0) {
          closeDone = CloseOpen();
          closeRequests = 0;
          cv.notify_all();
        }
      }
      std::vector<pollfd> fds{{listen, POLLIN, 0}, {wake, POLLIN, 0}};
      for (const Pair& p : pairs) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.broker, POLLIN, 0});  // a negative descriptor is left out by poll
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) {
        std::uint64_t v = 0;
        (void)::read(wake, &v, sizeof v);
      }
      std::size_t i = 2;
      for (auto it = pairs.begin(); it != pairs.end(); i += 2) {
        bool keep = true;
        if (fds[i].revents != 0) keep = FromClient(*it);
        if (keep && it->broker >= 0 && fds[i + 1].revents != 0) keep = FromBroker(*it);
        it = keep ? std::next(it) : pairs.erase(it);
      }
      if (fds[0].revents != 0) Accept();
    }
  }

  void Wake() {
    std::uint64_t one = 1;
    (void)::write(wake, &one, sizeof one);
  }
};

ClosingRelay::ClosingRelay(int brokerPort) : impl_(std::make_unique<Impl>()) {
  Impl& r = *impl_;
  r.brokerPort = brokerPort;
  r.listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  r.wake = ::eventfd(0, EFD_CLOEXEC);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (r.listen < 0 || r.wake < 0 || ::bind(r.listen, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::listen(r.listen, 16) != 0 || ::getsockname(r.listen, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return;
  }
  r.port = ntohs(a.sin_port);
  r.thread = std::thread([&r] { r.Run(); });
}

ClosingRelay::~ClosingRelay() {
  Impl& r = *impl_;
  if (r.thread.joinable()) {
    {
      std::lock_guard<std::mutex> lk(r.mu);
      r.stop = true;
    }
    r.Wake();
    r.thread.join();
  }
  r.pairs.clear();
  CloseFd(r.listen);
  CloseFd(r.wake);
}

int ClosingRelay::port() const { return impl_->port; }

int ClosingRelay::ConsumersStarted() const { return impl_->consumeOks.load(); }

int ClosingRelay::Confirms() const { return impl_->acks.load(); }

int ClosingRelay::CloseAll() {
  Impl& r = *impl_;
  if (!r.thread.joinable()) return 0;
  std::unique_lock<std::mutex> lk(r.mu);
  ++r.closeRequests;
  r.Wake();
  r.cv.wait(lk, [&r] { return r.closeRequests == 0; });
  return r.closeDone;
}

}  // namespace ztest::broker
