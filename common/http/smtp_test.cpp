/*
 * Drives SendMail against SMTP servers run by the tests, then checks both the returned error text
 * and what the server recorded: messages, commands and the dialogue. The fixture builds its
 * certificates and TLS settings once and shares them between tests, which only read them. Its
 * mails are addressed to mail.test but connect to the test server's own address, so the
 * certificate is matched against a name that needs no lookup. The helpers for loopback hosts and
 * line ends are tested without a server.
 */
#include "common/http/smtp.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/tls/tls.h"
#include "testing/smtp_test_server.h"
#include "testing/test_support.h"

namespace http {
namespace {

using Strings = std::vector<std::string>;

// Certificates for 127.0.0.1, localhost and the outside name mail.test, made
// once for the file, and TLS settings that trust their CA, or another one.
class SendMailTest : public ::testing::Test {
 protected:
  // The certificates come first because the settings are loaded from their CA files.
  static void SetUpTestSuite() {
    certs_ = new ztest::TestCertificates(Strings{"mail.test"});
    other_ = new ztest::TestCertificates();
    trusting_ = new tls::Settings(load(certs_->CAFile(), ""));
    // Verification switched off for the process: mail checks all the same.
    untrusting_ = new tls::Settings(load(other_->CAFile(), "false"));
  }
  static void TearDownTestSuite() {
    delete untrusting_;
    delete trusting_;
    delete other_;
    delete certs_;
  }
  // Both variables must be set before Load runs, and env must live until it returns.
  static tls::Settings load(const std::string& ca, const std::string& verify) {
    ztest::EnvGuard env;
    env.Set("KIV_CACERT", ca);
    env.Set("KIV_SSL_VERIFY", verify);
    return tls::Settings::Load({});
  }

  // A mail to mail.test reaching the server.
  static Mail to(const ztest::SmtpTestServer& s, const tls::Settings* settings = trusting_) {
    Mail m;
    m.Host = "mail.test";
    // Only the connection is redirected. Port keeps its default, which is why the refusals below
    // expect "mail.test:25" and not the server's real port.
    m.ConnectTo = s.address();
    m.From = "ops@x";
    m.To = {"a@x", "b@x"};
    // Covers a dot at the very start, an empty line, a dot after it, mixed LF and CR LF, and a
    // last line without an end.
    m.Message = ".lead\n\n.dot\nline\r\nend";
    m.SharedTLS = settings;
    return m;
  }

  static ztest::TestCertificates* certs_;
  static ztest::TestCertificates* other_;
  static tls::Settings* trusting_;
  static tls::Settings* untrusting_;
};
ztest::TestCertificates* SendMailTest::certs_ = nullptr;
ztest::TestCertificates* SendMailTest::other_ = nullptr;
tls::Settings* SendMailTest::trusting_ = nullptr;
tls::Settings* SendMailTest::untrusting_ = nullptr;

TEST_F(SendMailTest, PlainDeliveryWithCRLFLinesAndDoubledDots) {
  ztest::SmtpTestServer smtp;
  auto r = SendMail(to(smtp));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(smtp.messages().size(), 1u);
  const ztest::SmtpMessage m = smtp.messages()[0];
  EXPECT_EQ(m.from, "ops@x");
  EXPECT_EQ(m.to, (Strings{"a@x", "b@x"}));
  // The data is compared as it travelled, with the dots doubled, and the body with the doubling
  // undone. "end" gains a CR LF because the closing dot of DATA must stand on a line of its own.
  EXPECT_EQ(m.data, "..lead\r\n\r\n..dot\r\nline\r\nend\r\n");
  EXPECT_EQ(m.body, ".lead\r\n\r\n.dot\r\nline\r\nend\r\n");
  EXPECT_FALSE(m.tls);
  const Strings cmds = smtp.commands();
  ASSERT_GE(cmds.size(), 2u);
  EXPECT_EQ(cmds.front().substr(0, 5), "EHLO ");
  EXPECT_EQ(cmds.back(), "QUIT");
}

TEST_F(SendMailTest, HeloWhenEhloIsRefused) {
  ztest::SmtpTestServer smtp({.refuse_ehlo = true});
  ASSERT_TRUE(SendMail(to(smtp)));
  EXPECT_EQ(smtp.messages().size(), 1u);
  // The refused EHLO is command 0, so HELO has to be command 1.
  EXPECT_EQ(smtp.commands().at(1).substr(0, 5), "HELO ");
}

TEST_F(SendMailTest, StartTLSThenPlainAuthentication) {
  ztest::SmtpTestServer smtp({.tls = certs_, .users = {{"ann", "s3cret"}}, .auth_needs_tls = true});
  Mail m = to(smtp);
  m.User = "ann";
  m.Password = "s3cret";
  m.RequireTLS = true;
  auto r = SendMail(m);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(smtp.messages().size(), 1u);
  EXPECT_TRUE(smtp.messages()[0].tls);
  EXPECT_EQ(smtp.messages()[0].user, "ann");
  // Nothing but the greeting and STARTTLS before encryption.
  const Strings d = smtp.dialogue();
  // Collects the client's verbs up to the "-- tls" marker. substr(3, 4) skips "C: " and keeps four
  // letters, so "C: STARTTLS" becomes "STAR".
  Strings beforeTLS;
  for (const std::string& l : d) {
    if (l == "-- tls") break;
    if (l.rfind("C: ", 0) == 0) beforeTLS.push_back(l.substr(3, 4));
  }
  EXPECT_EQ(beforeTLS, (Strings{"EHLO", "STAR"}));
}

TEST_F(SendMailTest, Refusals) {
  ztest::SmtpTestServer plain({.users = {{"ann", "s3cret"}}, .refused_recipients = {"b@x"}});
  ztest::SmtpTestServer secure({.tls = certs_, .users = {{"ann", "s3cret"}}});
  struct Case {
    const char* name;
    const ztest::SmtpTestServer* server;
    std::string user, password;
    bool requireTLS;
    const tls::Settings* settings;
    std::string reason;
  };
  // The last case needs no RequireTLS to fail: the server offers STARTTLS, so it is used, and the
  // certificate check rejects the unknown CA. Only the prefix "tls: " is expected there, as the
  // rest is the TLS library's wording.
  const Case cases[] = {
      {"refused recipient", &plain, "", "", false, trusting_,
       "RCPT failed: 550 (550 5.1.1 <b@x>: Recipient address rejected)"},
      {"no STARTTLS offered", &plain, "ann", "s3cret", true, trusting_, "STARTTLS not supported."},
      {"wrong password", &secure, "ann", "wrong-pw", true, trusting_, "login denied (535 5.7.8 Authentication credentials invalid)"},
      {"untrusted certificate", &secure, "", "", false, untrusting_, "tls: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share the two servers, so each compares with the count before it rather than with
    // zero.
    const std::size_t before = c.server->messages().size();
    Mail m = to(*c.server, c.settings);
    m.User = c.user;
    m.Password = c.password;
    m.RequireTLS = c.requireTLS;
    auto r = SendMail(m);
    ASSERT_FALSE(r);
    const std::string text = r.error().text();
    // rfind with position 0 matches only at the start, so a reason may be followed by further
    // text.
    EXPECT_EQ(text.rfind("send mail to mail.test:25: " + c.reason, 0), 0u) << text;
    // An empty password would be found in every text, at position 0, so those cases skip the
    // check.
    if (!c.password.empty()) {
      EXPECT_EQ(text.find(c.password), std::string::npos) << text;
    }
    EXPECT_EQ(c.server->messages().size(), before);
  }
  // Without STARTTLS the credentials and the mail never left.
  for (const std::string& cmd : plain.commands()) {
    EXPECT_NE(cmd.substr(0, 4), "AUTH") << cmd;
  }
}

// Relies on nothing listening on port 1 of the loopback address. With ConnectTo empty, the mail's
// target and the dialled address are the same, so it appears twice in the text.
TEST_F(SendMailTest, RefusedConnectionNamesTheSocketReason) {
  Mail m;
  m.Host = "127.0.0.1";
  m.Port = "1";
  m.From = "a@x";
  m.To = {"b@x"};
  auto r = SendMail(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "send mail to 127.0.0.1:1: dial tcp 127.0.0.1:1: connect: connection refused");
}

TEST(SmtpHelpers, LoopbackHostsAndLineEnds) {
  for (const char* h : {"", "localhost", "LocalHost", "127.0.0.1", "127.9.9.9", "::1", "[::1]", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (const char* h : {"mail.test", "10.0.0.1", "128.0.0.1", "::2", "localhost.example"}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
  // CR LF counts as one line end, not two, while "\n\n" stays two and so keeps its empty line.
  EXPECT_EQ(CRLFLines("a\nb\r\nc\rd\n\n"), "a\r\nb\r\nc\r\nd\r\n\r\n");
}

}  // namespace
}  // namespace http
