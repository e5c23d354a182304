// kiv-live-drop run as an operator runs it: the built program on a free
// port in a temporary directory, its records in server.log ("file"
// layout), and clients that are the curl command over loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace livedrop {

// A TCP port that nothing listens on, on IPv6 and IPv4 alike.
inline int freePort() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin6_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// Whether process `pid` holds a socket listening on TCP `port`: the
// listeners of the port in /proc/net/tcp and tcp6, matched by inode against
// the process's descriptors. Tells our server from another that took the
// port first.
inline bool listensOn(pid_t pid, int port) {
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (state == "0A" && colon != std::string::npos &&
          std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) {
        inodes.push_back("socket:[" + inode + "]");
      }
    }
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code lec;
    const std::string target = std::filesystem::read_symlink(it->path(), lec).string();
    if (std::find(inodes.begin(), inodes.end(), target) != inodes.end()) return true;
  }
  return false;
}

// Whether process `pid` has ended (a zombie not yet reaped counts).
inline bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

// Whether something accepts connections at 127.0.0.1:port.
inline bool answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

struct Answer {
  int status = 0;     // the HTTP status, 0 when there was none
  std::string body;
  int curlExit = -1;
};

// The argument list of one curl request; the body, when there is one, from
// a file. The reply's body goes to standard output, its status after it on
// a line of its own.
inline std::vector<std::string> curlArgs(const std::string& method, const std::string& url,
                                         const std::string& bodyFile, std::vector<std::string> extra) {
  std::vector<std::string> argv{"curl", "-sS", "-X", method, "-w", "\n%{http_code}"};
  if (!bodyFile.empty()) {
    argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", "@" + bodyFile});
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  return argv;
}

inline Answer answerOf(const ztest::ChildResult& r) {
  Answer a;
  a.curlExit = r.exit_code;
  auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return a;
  a.body = r.out.substr(0, nl);
  a.status = std::atoi(r.out.c_str() + nl + 1);
  return a;
}

// One running server.
class Server {
 public:
  // Starts the program with `args` (-port and -log are added) in `dir`. The
  // free port found may be taken by another server before ours binds it:
  // ours then ends, saying so, and starts again on another port.
  Server(const ztest::TempDir& dir, std::vector<std::string> args, std::vector<std::string> env = {})
      : dir_(dir) {
    env.push_back("KIV_LOG_FORMAT=file");
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = freePort();
      std::vector<std::string> argv{ztest::BinPath("kiv-live-drop"), "-port", std::to_string(port_), "-log",
                                    dir.Join("server.log")};
      argv.insert(argv.end(), args.begin(), args.end());
      auto child = ztest::Child::Start(argv, {.env = env,
                                              .unset_env = {"KIV_LOG_LEVEL", "KIV_LOG_ENABLE", "LC_ALL", "LANG"},
                                              .cwd = dir.path()});
      if (!child) {
        ADD_FAILURE() << child.error().text();
        return;
      }
      const pid_t pid = child->pid();
      EXPECT_TRUE(ztest::WaitFor("kiv-live-drop to listen on port " + std::to_string(port_),
                                 [&] { return listensOn(pid, port_) || ended(pid); }));
      const bool portTaken = ended(pid) && dir.ReadFile("server.log").value_or("").find(
                                                "Unable to listen on TCP port") != std::string::npos;
      if (!portTaken) {
        child_.emplace(std::move(*child));
        return;
      }
      // Its records begin again with the next start.
      std::error_code ec;
      std::filesystem::remove(dir.Join("server.log"), ec);
    }
    ADD_FAILURE() << "kiv-live-drop found no free port";
  }

  int port() const { return port_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // One request; `body` is written to a file first when not empty.
  Answer request(const std::string& method, const std::string& path, const std::string& body = "",
                 std::vector<std::string> extra = {}) const {
    std::string file;
    if (!body.empty()) file = dir_.WriteFile("req-" + std::to_string(++requests_) + ".body", body);
    return answerOf(ztest::RunChild(curlArgs(method, url(path), file, std::move(extra))));
  }

  // The page token, read from the menu page (the server runs with -ui).
  std::string token() const {
    std::string page = request("GET", "/").body;
    const std::string mark = "name=\"token\" value=\"";
    auto at = page.find(mark);
    return at == std::string::npos ? "" : page.substr(at + mark.size(), 32);
  }

  // Asks for the shutdown as the menu page's form does.
  Answer shutdown() const {
    return request("POST", "/ui%20shutdown", "", {"--data-urlencode", "token=" + token()});
  }

  // Waits for the program to end.
  ztest::ChildResult wait(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    if (!child_) return {};
    return child_->Wait(timeout);
  }

  // The messages of its records, one a line, without time, level and place.
  std::string messages() const {
    std::string out;
    for (const auto& m : ztest::LogMessages(dir_.ReadFile("server.log").value_or(""))) out += m + "\n";
    return out;
  }

 private:
  const ztest::TempDir& dir_;
  int port_ = 0;
  std::optional<ztest::Child> child_;
  mutable int requests_ = 0;
};

// The number of threads of a process.
inline int threadsOf(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// A client on a socket of its own: it sends one request whole, and then
// reads the reply's status or goes away.
class RawClient {
 public:
  RawClient(int port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ADD_FAILURE() << "no connection to port " << port;
      return;
    }
    for (std::size_t sent = 0; sent < request.size();) {
      ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        ADD_FAILURE() << "the request could not be sent whole";
        return;
      }
      sent += static_cast<std::size_t>(n);
    }
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Whether a reply has begun to arrive (without waiting).
  bool Answered() {
    pollfd p{fd_, POLLIN, 0};
    return fd_ >= 0 && ::poll(&p, 1, 0) > 0;
  }
  // The status of the reply, with what arrived of it; 0 when none came.
  int Status(std::string* reply = nullptr) {
    std::string got;
    char buf[4096];
    while (fd_ >= 0 && got.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    if (reply != nullptr) *reply = got;
    return got.starts_with("HTTP/1.1 ") ? std::atoi(got.c_str() + 9) : 0;
  }
  // Goes away: the connection is closed.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace livedrop
