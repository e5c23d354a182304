// An in-process SMTP server for tests, on 127.0.0.1 and an ephemeral port.
//
//   ztest::TestCertificates certs({"mail.test"});
//   ztest::SmtpTestServer smtp({.tls = &certs, .users = {{"ann", "pw"}}});
//   ... send to smtp.address() ...
//   EXPECT_EQ(smtp.messages().at(0).to, (std::vector<std::string>{"b@x"}));
//
// It speaks enough of the protocol for a client's whole exchange: EHLO and
// HELO, STARTTLS (when certificates are given), AUTH PLAIN (when users are
// given; offered only over TLS when auth_needs_tls is set), MAIL, RCPT,
// DATA, RSET, NOOP and QUIT. Connections are served one at a time. Every
// line of the dialogue is recorded; the methods are safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "testing/logon_test_server.h"  // TestCertificates

namespace ztest {

struct SmtpConfig {
  // Offer STARTTLS with these certificates (must outlive the server); null:
  // plain text only.
  const TestCertificates* tls = nullptr;
  // Accepted PLAIN credentials, user -> password; empty: AUTH not offered.
  std::map<std::string, std::string> users = {};
  // Offer AUTH only once the connection is encrypted.
  bool auth_needs_tls = false;
  // Recipients whose RCPT TO is answered "550 5.1.1 <x>: Recipient address
  // rejected".
  std::set<std::string> refused_recipients = {};
  // Answer EHLO with 502, so a client falls back to HELO.
  bool refuse_ehlo = false;
};

// One mail as accepted after DATA.
struct SmtpMessage {
  std::string from;             // the address of MAIL FROM, without <>
  std::vector<std::string> to;  // the accepted RCPT TO addresses
  std::string data;             // the raw lines after DATA (dots still doubled), without the final "."
  std::string body;             // data with the doubled dots undone
  bool tls = false;             // sent over an encrypted connection
  std::string user;             // the authenticated user, "" when none
};

class SmtpTestServer {
 public:
  // Starts listening; a failure aborts the test program with a message.
  explicit SmtpTestServer(SmtpConfig config = {});
  // Stops listening, ends the connection being served and joins.
  ~SmtpTestServer();
  SmtpTestServer(const SmtpTestServer&) = delete;
  SmtpTestServer& operator=(const SmtpTestServer&) = delete;

  int port() const;
  // "127.0.0.1:PORT".
  std::string address() const;

  // Every line so far, "C: " for the client's and "S: " for the server's,
  // without line ends; "-- tls" marks the start of encryption and
  // "-- connect" each new connection.
  std::vector<std::string> dialogue() const;
  // The client's command lines only (the same "C: " lines without the
  // prefix); lines of message data are not commands.
  std::vector<std::string> commands() const;
  std::vector<SmtpMessage> messages() const;
  // Connections accepted so far.
  int connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ztest
