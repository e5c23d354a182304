/*
 * Drives SmtpTestServer over a loopback socket and checks both sides of the talk: the replies a
 * client gets and the record the server keeps. LineClient sends one command and waits for its
 * final reply before the next, so the order of the dialogue is fixed and can be checked by index.
 * The first test walks a session from greeting to QUIT with refusals on the way; the second varies
 * the options to check HELO and the withholding of AUTH.
 */
#include "testing/smtp_test_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace ztest {
namespace {

// A plain-text client that sends one line at a time and reads the reply.
class LineClient {
 public:
  explicit LineClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A server that stays silent for five seconds makes recv fail, so a test gets "" from reply()
    // instead of hanging.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~LineClient() { ::close(fd_); }

  bool connected() const { return connected_; }

  // The reply's last line ("250 ..."), "" at the end of the connection.
  std::string reply() {
    // Bytes beyond the returned line stay in buf_ for the next call. A '-' after the code marks a
    // continuation, so "250-AUTH PLAIN" is skipped and "250 HELP" is returned.
    for (;;) {
      const std::size_t end = buf_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        if (line.size() > 3 && line[3] == '-') continue;
        return line;
      }
      char chunk[1024];
      const long n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::string say(const std::string& line) {
    // The line end is added here, so the DATA text below can stop at its lone "." and still be
    // terminated.
    const std::string wire = line + "\r\n";
    (void)!::send(fd_, wire.data(), wire.size(), MSG_NOSIGNAL);
    return reply();
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string buf_;
};

std::string code(const std::string& reply) { return reply.substr(0, 3); }

TEST(SmtpTestServer, RecordsAWholeDialogue) {
  SmtpTestServer smtp({.users = {{"ann", "pw"}}, .refused_recipients = {"no@x"}});
  {
    LineClient c(smtp.port());
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(code(c.reply()), "220");
    EXPECT_EQ(code(c.say("MAIL FROM:<a@x>")), "503");  // no greeting yet
    EXPECT_EQ(c.say("EHLO me"), "250 HELP");
    // "\0ann\0bad" and "\0ann\0pw"
    EXPECT_EQ(code(c.say("AUTH PLAIN AGFubgBiYWQ=")), "535");
    // Without credentials on the command line the server prompts with 334, and the next line
    // carries them bare.
    EXPECT_EQ(code(c.say("AUTH PLAIN")), "334");
    EXPECT_EQ(code(c.say("AGFubgBwdw==")), "235");
    EXPECT_EQ(code(c.say("MAIL FROM:<a@x> SIZE=10")), "250");
    EXPECT_EQ(c.say("RCPT TO:<no@x>"), "550 5.1.1 <no@x>: Recipient address rejected");
    EXPECT_EQ(code(c.say("RCPT TO:<b@x>")), "250");
    EXPECT_EQ(code(c.say("DATA")), "354");
    EXPECT_EQ(code(c.say("Subject: s\r\n\r\n..dot\r\nend\r\n.")), "250");
    EXPECT_EQ(code(c.say("STARTTLS")), "502");  // no certificates given
    EXPECT_EQ(code(c.say("QUIT")), "221");
  }
  ASSERT_EQ(smtp.messages().size(), 1u);
  const SmtpMessage m = smtp.messages()[0];
  EXPECT_EQ(m.from, "a@x");
  EXPECT_EQ(m.to, std::vector<std::string>{"b@x"});
  // data keeps the wire form while body has the dot stuffing undone, so "..dot" becomes ".dot".
  // The closing "." is in neither.
  EXPECT_EQ(m.data, "Subject: s\r\n\r\n..dot\r\nend\r\n");
  EXPECT_EQ(m.body, "Subject: s\r\n\r\n.dot\r\nend\r\n");
  EXPECT_EQ(m.user, "ann");
  EXPECT_FALSE(m.tls);
  EXPECT_EQ(smtp.connections(), 1);

  const std::vector<std::string> d = smtp.dialogue();
  ASSERT_GE(d.size(), 4u);
  EXPECT_EQ(d[0], "-- connect");
  EXPECT_EQ(d[1], "S: 220 smtp.test ESMTP ztest");
  // d[2] and d[4] are the client's MAIL and EHLO lines, which puts the four-line EHLO reply at 5
  // to 8.
  EXPECT_EQ(d[3], "S: 503 5.5.1 Send EHLO first");
  // The extensions as offered: no STARTTLS without certificates.
  EXPECT_EQ(std::vector<std::string>(d.begin() + 5, d.begin() + 9),
            (std::vector<std::string>{"S: 250-smtp.test greets you", "S: 250-8BITMIME", "S: 250-AUTH PLAIN",
                                      "S: 250 HELP"}));
  EXPECT_EQ(smtp.commands().back(), "QUIT");
}

TEST(SmtpTestServer, HeloWhenEhloIsRefusedAndAuthOnlyOverTLS) {
  {
    SmtpTestServer smtp({.refuse_ehlo = true});
    LineClient c(smtp.port());
    c.reply();
    EXPECT_EQ(code(c.say("EHLO me")), "502");
    EXPECT_EQ(c.say("HELO me"), "250 smtp.test");
    EXPECT_EQ(code(c.say("QUIT")), "221");
  }
  SmtpTestServer smtp({.users = {{"ann", "pw"}}, .auth_needs_tls = true});
  LineClient c(smtp.port());
  c.reply();
  c.say("EHLO me");
  // The dialogue is searched because reply() drops the continuation lines, where an AUTH offer
  // would stand.
  for (const std::string& line : smtp.dialogue()) EXPECT_EQ(line.find("AUTH"), std::string::npos) << line;
}

}  // namespace
}  // namespace ztest
