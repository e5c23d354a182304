#include "testing/smtp_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "common/core/encoding.h"

namespace ztest {
namespace {

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(s[i])) != std::toupper(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// The address inside "<...>" after "MAIL FROM:" or "RCPT TO:", parameters
// dropped.
std::string pathArgument(std::string_view rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (!rest.empty() && rest.front() == '<') {
    const std::size_t end = rest.find('>');
    return std::string(rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  return std::string(rest.substr(0, rest.find(' ')));
}

}  // namespace

struct SmtpTestServer::Impl {
  SmtpConfig cfg;
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx;
  int listenFd = -1;
  int stopPipe[2] = {-1, -1};
  int port = 0;
  std::thread thread;

  mutable std::mutex mu;  // guards the members below
  std::vector<std::string> dialogue;
  std::vector<std::string> commands;
  std::vector<SmtpMessage> messages;
  int connections = 0;
  int connFd = -1;  // the connection being served, -1 when none

  void record(std::string line) {
    std::lock_guard lock(mu);
    dialogue.push_back(std::move(line));
  }

  // One connection's reading and writing, plain or through TLS.
  struct Conn {
    Impl* server;
    int fd;
    std::unique_ptr<SSL, SslDeleter> ssl;
    std::string buffer;

    bool send(const std::string& line) {
      server->record("S: " + line);
      const std::string wire = line + "\r\n";
      std::size_t done = 0;
      while (done < wire.size()) {
        long n = ssl ? SSL_write(ssl.get(), wire.data() + done, static_cast<int>(wire.size() - done))
                     : ::send(fd, wire.data() + done, wire.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
      }
      return true;
    }

    // The next line without its line end; nullopt at the end of the
    // connection.
    std::optional<std::string> line() {
      for (;;) {
        if (const std::size_t end = buffer.find('\n'); end != std::string::npos) {
          std::string l = buffer.substr(0, end);
          buffer.erase(0, end + 1);
          if (!l.empty() && l.back() == '\r') l.pop_back();
          return l;
        }
        if (buffer.size() > (1 << 20)) return std::nullopt;
        char chunk[4096];
        long n = ssl ? SSL_read(ssl.get(), chunk, sizeof chunk) : ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
    }
  };

  void serve(int fd) {
    Conn c{this, fd, nullptr, {}};
    record("-- connect");
    bool helloed = false;
    std::string user;
    SmtpMessage mail;
    bool inMail = false;
    if (!c.send("220 smtp.test ESMTP ztest")) return;
    for (;;) {
      std::optional<std::string> l = c.line();
      if (!l) return;
      record("C: " + *l);
      {
        std::lock_guard lock(mu);
        commands.push_back(*l);
      }
      const std::string& cmd = *l;
      bool ok = true;
      if (startsWithFold(cmd, "EHLO")) {
        if (cfg.refuse_ehlo) {
          ok = c.send("502 5.5.2 EHLO not supported");
        } else {
          helloed = true;
          std::vector<std::string> ext = {"smtp.test greets you", "8BITMIME"};
          if (ctx && !c.ssl) ext.push_back("STARTTLS");
          if (!cfg.users.empty() && (!cfg.auth_needs_tls || c.ssl)) ext.push_back("AUTH PLAIN");
          ext.push_back("HELP");
          for (std::size_t i = 0; ok && i < ext.size(); ++i) {
            ok = c.send(std::string("250") + (i + 1 < ext.size() ? "-" : " ") + ext[i]);
          }
        }
      } else if (startsWithFold(cmd, "HELO")) {
        helloed = true;
        ok = c.send("250 smtp.test");
      } else if (startsWithFold(cmd, "STARTTLS")) {
        if (!ctx || c.ssl) {
          ok = c.send("502 5.5.1 STARTTLS not available");
        } else {
          ok = c.send("220 2.0.0 Ready to start TLS");
          if (ok) {
            c.ssl.reset(SSL_new(ctx.get()));
            SSL_set_fd(c.ssl.get(), fd);
            if (SSL_accept(c.ssl.get()) != 1) {
              ERR_clear_error();
              record("-- tls handshake failed");
              return;
            }
            record("-- tls");
            c.buffer.clear();
            helloed = false;
            user.clear();
            inMail = false;
          }
        }
      } else if (startsWithFold(cmd, "AUTH PLAIN")) {
        std::string payload = cmd.size() > 11 ? cmd.substr(11) : "";
        if (payload.empty()) {
          if (!c.send("334 ")) return;
          std::optional<std::string> more = c.line();
          if (!more) return;
          record("C: " + *more);
          payload = *more;
        }
        std::optional<std::string> decoded = core::Base64Decode(payload);
        bool accepted = false;
        if (decoded) {
          // authorisation identity NUL user NUL password
          const std::size_t a = decoded->find('\0');
          const std::size_t b = a == std::string::npos ? a : decoded->find('\0', a + 1);
          if (b != std::string::npos) {
            const std::string u = decoded->substr(a + 1, b - a - 1);
            auto it = cfg.users.find(u);
            if (it != cfg.users.end() && it->second == decoded->substr(b + 1)) {
              accepted = true;
              user = u;
            }
          }
        }
        ok = c.send(accepted ? "235 2.7.0 Authentication successful" : "535 5.7.8 Authentication credentials invalid");
      } else if (startsWithFold(cmd, "MAIL FROM:")) {
        if (!helloed) {
          ok = c.send("503 5.5.1 Send EHLO first");
        } else {
          mail = SmtpMessage{};
          mail.from = pathArgument(std::string_view(cmd).substr(10));
          inMail = true;
          ok = c.send("250 2.1.0 OK");
        }
      } else if (startsWithFold(cmd, "RCPT TO:")) {
        const std::string to = pathArgument(std::string_view(cmd).substr(8));
        if (!inMail) {
          ok = c.send("503 5.5.1 Need MAIL first");
        } else if (cfg.refused_recipients.count(to) != 0) {
          ok = c.send("550 5.1.1 <" + to + ">: Recipient address rejected");
        } else {
          mail.to.push_back(to);
          ok = c.send("250 2.1.5 OK");
        }
      } else if (startsWithFold(cmd, "DATA")) {
        if (!inMail || mail.to.empty()) {
          ok = c.send("503 5.5.1 Need RCPT first");
        } else {
          if (!c.send("354 End data with <CR><LF>.<CR><LF>")) return;
          for (;;) {
            std::optional<std::string> d = c.line();
            if (!d) return;
            record("C: " + *d);
            if (*d == ".") break;
            mail.data += *d + "\r\n";
            mail.body += (!d->empty() && d->front() == '.' ? d->substr(1) : *d) + "\r\n";
          }
          mail.tls = static_cast<bool>(c.ssl);
          mail.user = user;
          {
            std::lock_guard lock(mu);
            messages.push_back(mail);
          }
          inMail = false;
          ok = c.send("250 2.0.0 OK queued");
        }
      } else if (startsWithFold(cmd, "RSET")) {
        inMail = false;
        ok = c.send("250 2.0.0 OK");
      } else if (startsWithFold(cmd, "NOOP")) {
        ok = c.send("250 2.0.0 OK");
      } else if (startsWithFold(cmd, "QUIT")) {
        c.send("221 2.0.0 Bye");
        if (c.ssl) SSL_shutdown(c.ssl.get());
        return;
      } else {
        ok = c.send("502 5.5.2 Command not recognized");
      }
      if (!ok) return;
    }
  }

  void run() {
    for (;;) {
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      {
        std::lock_guard lock(mu);
        ++connections;
        connFd = fd;
      }
      serve(fd);
      {
        std::lock_guard lock(mu);
        connFd = -1;
      }
      ::close(fd);
    }
  }
};

SmtpTestServer::SmtpTestServer(SmtpConfig config) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.cfg = std::move(config);
  auto die = [](const char* what) {
    std::fprintf(stderr, "smtp test server: %s\n", what);
    std::abort();
  };
  if (s.cfg.tls != nullptr) {
    // TLS writes go through write(), which has no MSG_NOSIGNAL: a client
    // that hung up mid-handshake must fail the write, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    if (!s.cfg.tls->ok()) die("the test certificates were not made");
    s.ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!s.ctx || SSL_CTX_use_certificate_chain_file(s.ctx.get(), s.cfg.tls->CertFile().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(s.ctx.get(), s.cfg.tls->KeyFile().c_str(), SSL_FILETYPE_PEM) != 1) {
      die("cannot load the test certificates");
    }
  }
  if (::pipe2(s.stopPipe, O_CLOEXEC) != 0) die("pipe");
  s.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s.listenFd < 0 || ::bind(s.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.listenFd, 16) != 0 || ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    die("cannot listen on 127.0.0.1");
  }
  s.port = ntohs(addr.sin_port);
  s.thread = std::thread([&s] { s.run(); });
}

SmtpTestServer::~SmtpTestServer() {
  Impl& s = *impl_;
  (void)!::write(s.stopPipe[1], "x", 1);
  {
    std::lock_guard lock(s.mu);
    if (s.connFd >= 0) ::shutdown(s.connFd, SHUT_RDWR);
  }
  s.thread.join();
  ::close(s.listenFd);
  ::close(s.stopPipe[0]);
  ::close(s.stopPipe[1]);
}

int SmtpTestServer::port() const { return impl_->port; }
std::string SmtpTestServer::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> SmtpTestServer::dialogue() const {
  std::lock_guard lock(impl_->mu);
  return impl_->dialogue;
}
std::vector<std::string> SmtpTestServer::commands() const {
  std::lock_guard lock(impl_->mu);
  return impl_->commands;
}
std::vector<SmtpMessage> SmtpTestServer::messages() const {
  std::lock_guard lock(impl_->mu);
  return impl_->messages;
}
int SmtpTestServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

}  // namespace ztest
