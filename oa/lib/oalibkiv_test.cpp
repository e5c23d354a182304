/*
 * Runs short scripts against the deployment, mail and Consul procs and compares their results,
 * rendered as one text, with what test servers and a log recorder saw. Failures at run time come
 * back as values (a text, nil, or false with a reason), while a wrongly typed argument raises an
 * error, rendered with a leading "error:". The mail route and the Consul client's settings outlive
 * a single script. The mail fixture therefore resets the route after each test, and the Consul
 * tests call consul::Initialize after each change of the environment.
 */
#include "oa/lib/oalibkiv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/consul/consul.h"
#include "common/tls/tls.h"
#include "oa/lib/oalib_testenv.h"
#include "testing/consul_test_server.h"
#include "testing/consul_testenv.h"
#include "testing/smtp_test_server.h"

namespace oa {
namespace {

using libtest::RunScript;
using Strings = std::vector<std::string>;

// ---- deployment ----

TEST(KivDeployment, InfoListsTheEightDirectories) {
  consul::testenv::CleanEnv env;
  const std::string config = env.MakeDeployment();
  const std::string root = env.dir.Join("zol");
  LStateHandle L = NewState();
  libtest::LogRecorder log;
  // deploymentdir, homedir, bindir and libdir hang off the root plus the id, while configdir is
  // the path MakeDeployment returned and logdir lies below that.
  EXPECT_EQ(RunScript(*L, "dcl d = deploymentinfo() "
                          "return d.rootdir, d.deployid, d.deploymentdir, d.homedir, d.bindir, d.libdir, "
                          "d.configdir, d.logdir, keys(d)"),
            "\"" + root + "\", \"nuva\", \"" + root + "/nuva\", \"" + root + "/nuva/home\", \"" + root +
                "/nuva/home/bin\", \"" + root + "/nuva/home/lib\", \"" + config + "\", \"" + config +
                "/var/log\", 8");
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(log.records[0], "d zolDeploymentInfo rootdir=" + root + " deployid=nuva deploymentdir=" + root +
                                "/nuva homedir=" + root + "/nuva/home bindir=" + root + "/nuva/home/bin libdir=" +
                                root + "/nuva/home/lib configdir=" + config + " logdir=" + config + "/var/log");

  // The id becomes a path segment, so one with a slash is refused; the failure is returned as a
  // text, not raised.
  env.env.Set("ZOLDEPLOYID", "no/such");
  EXPECT_EQ(RunScript(*L, "return deploymentinfo()"), "\"invalid ZOLDEPLOYID: no/such\"");
  env.env.Unset("ZOLDEPLOYID");
  env.env.Set("ZOLMAINROOT", env.dir.Join("missing"));
  EXPECT_EQ(RunScript(*L, "return type(deploymentinfo())"), "\"str\"");
}

// ---- mail ----

// Test certificates for mail.test (an outside name that the route leads
// to the test server) and TLS settings trusting their CA.
class KivMail : public ::testing::Test {
 protected:
  // The certificates are built once for the suite. KIV_CACERT has to be set before Settings::Load,
  // since that is how trusting_ learns of the test CA.
  static void SetUpTestSuite() {
    certs_ = new ztest::TestCertificates(Strings{"mail.test"});
    ztest::EnvGuard env;
    env.Set("KIV_CACERT", certs_->CAFile());
    trusting_ = new tls::Settings(tls::Settings::Load({}));
  }
  static void TearDownTestSuite() {
    delete trusting_;
    delete certs_;
  }
  // The route is process-wide, so it would leak into later tests. The reset also drops the pointer
  // to trusting_ before TearDownTestSuite deletes it.
  ~KivMail() override { SetMailRouteForTesting("", nullptr); }

  // Routes sendmail to the server and runs the script.
  std::string run(const ztest::SmtpTestServer& server, const std::string& script) {
    // Setting the route also forgets any stored mail host, so a script that needs a login has to
    // call setmailhost itself in the same run.
    SetMailRouteForTesting(server.address(), trusting_);
    return RunScript(*L_, script);
  }
  // Every text a script or a log saw must keep the secret out.
  void expectNoSecret(const std::string& results) {
    EXPECT_EQ(results.find("s3cret"), std::string::npos) << results;
    for (const std::string& r : log_.records) EXPECT_EQ(r.find("s3cret"), std::string::npos) << r;
  }
  static Strings verbs(const ztest::SmtpTestServer& s) {
    Strings out;
    // "MAIL FROM:<a@x>" gives "MAIL"; a command without a space or colon, such as "QUIT", finds
    // npos and stays whole.
    for (const std::string& c : s.commands()) out.push_back(c.substr(0, c.find_first_of(" :")));
    return out;
  }

  static ztest::TestCertificates* certs_;
  static tls::Settings* trusting_;
  LStateHandle L_ = NewState();
  libtest::LogRecorder log_;
};
ztest::TestCertificates* KivMail::certs_ = nullptr;
tls::Settings* KivMail::trusting_ = nullptr;

TEST_F(KivMail, WithoutMailHostGoesToTheLocalHostUnauthenticated) {
  // The server knows a user, yet the verbs below hold no AUTH: without setmailhost there are no
  // credentials to offer.
  ztest::SmtpTestServer smtp({.users = {{"ann", "s3cret"}}});
  EXPECT_EQ(run(smtp, "return sendmail('ops@x', ' a@x , b@x', 'Subject: s\\n\\nbody\\n')"), "true");
  ASSERT_EQ(smtp.messages().size(), 1u);
  EXPECT_EQ(smtp.messages()[0].to, (Strings{"a@x", "b@x"}));
  // Bare line feeds in the script's text arrive as CRLF, while the log record keeps the text as it
  // was passed.
  EXPECT_EQ(smtp.messages()[0].body, "Subject: s\r\n\r\nbody\r\n");
  EXPECT_EQ(smtp.messages()[0].user, "");
  EXPECT_EQ(verbs(smtp), (Strings{"EHLO", "MAIL", "RCPT", "RCPT", "DATA", "QUIT"}));
  EXPECT_EQ(log_.records, Strings{"d kivSendMail from=ops@x to=[a@x b@x] msg=Subject: s\n\nbody\n"});
}

TEST_F(KivMail, LoopbackHostAuthenticatesWithoutTLS) {
  ztest::SmtpTestServer smtp({.users = {{"ann", "s3cret"}}});
  // Collecting the call's results in a list shows that setmailhost returns nothing: #r is 0.
  const std::string results =
      run(smtp, "dcl r = {setmailhost('ann', 's3cret', '127.0.0.1')} return #r, sendmail('a@x', 'b@x', 'm')");
  EXPECT_EQ(results, "0, true");
  ASSERT_EQ(smtp.messages().size(), 1u);
  EXPECT_EQ(smtp.messages()[0].user, "ann");
  EXPECT_FALSE(smtp.messages()[0].tls);
  ASSERT_GE(log_.records.size(), 1u);
  EXPECT_EQ(log_.records[0], "d kivSetMailHost user=ann host=127.0.0.1");
  expectNoSecret(results);

  // A refused login names the server's answer, not the secret.
  ztest::SmtpTestServer other({.users = {{"ann", "another"}}});
  const std::string refused =
      run(other, "setmailhost('ann', 's3cret', '127.0.0.1') return sendmail('a@x', 'b@x', 'm')");
  EXPECT_NE(refused.find("535 5.7.8"), std::string::npos) << refused;
  EXPECT_TRUE(other.messages().empty());
  expectNoSecret(refused);
}

TEST_F(KivMail, OutsideHostAuthenticatesOnlyOverTLS) {
  ztest::SmtpTestServer plain({.users = {{"ann", "s3cret"}}});
  // The missing STARTTLS stops the send after EHLO. The reason names port 25 of the mail host
  // although the route led to the test server's own port.
  std::string results = run(plain, "setmailhost('ann', 's3cret', 'mail.test') return sendmail('a@x', 'b@x', 'm')");
  EXPECT_EQ(results, "false, \"send mail to mail.test:25: STARTTLS not supported.\"");
  // Refused before any credentials or mail left.
  for (const std::string& verb : verbs(plain)) EXPECT_TRUE(verb == "EHLO" || verb == "QUIT") << verb;
  EXPECT_EQ(log_.records.back(), "e sendMailError error=send mail to mail.test:25: STARTTLS not supported.");
  expectNoSecret(results);

  // This server's certificate names mail.test and comes from the CA in trusting_, so the TLS
  // checks pass and the login follows.
  ztest::SmtpTestServer secure({.tls = certs_, .users = {{"ann", "s3cret"}}, .auth_needs_tls = true});
  results = run(secure, "setmailhost('ann', 's3cret', 'mail.test') return sendmail('a@x', 'b@x', 'm')");
  EXPECT_EQ(results, "true");
  ASSERT_EQ(secure.messages().size(), 1u);
  EXPECT_TRUE(secure.messages()[0].tls);
  EXPECT_EQ(secure.messages()[0].user, "ann");
  expectNoSecret(results);
}

TEST_F(KivMail, RefusedRecipientGivesFalseAndTheReason) {
  // Only b@x is refused, yet messages() stays empty: one refused recipient stops the mail for a@x
  // too.
  ztest::SmtpTestServer smtp({.refused_recipients = {"b@x"}});
  const std::string want = "send mail to localhost:25: RCPT failed: 550 (550 5.1.1 <b@x>: Recipient address rejected)";
  EXPECT_EQ(run(smtp, "return sendmail('a@x', 'a@x,b@x', 'm')"), "false, \"" + want + "\"");
  EXPECT_TRUE(smtp.messages().empty());
  EXPECT_EQ(log_.records.back(), "e sendMailError error=" + want);
}

TEST_F(KivMail, AddressWithALineBreakSendsNothing) {
  ztest::SmtpTestServer smtp;
  // The doubled backslashes reach the script as escapes, so the addresses hold a real CR, LF or
  // NUL. Sent unchanged, a line break would end the SMTP command and start another, such as the
  // RCPT in the first row.
  const char* calls[] = {
      "sendmail('a@x\\r\\nRCPT TO:<c@x>', 'b@x', 'm')",
      "sendmail('a@x', 'b@x\\nDATA', 'm')",
      "sendmail('a@x', 'b@x,c@x\\r', 'm')",
      "sendmail('a@x\\0', 'b@x', 'm')",
  };
  for (const char* call : calls) {
    SCOPED_TRACE(call);
    const std::string results = run(smtp, std::string("dcl ok, why = ") + call + " return ok, why");
    EXPECT_EQ(results.rfind("false, \"invalid mail address \"", 0), 0u) << results;
  }
  // Zero connections show that every address is checked before dialling, even when only the second
  // recipient is bad.
  EXPECT_EQ(smtp.connections(), 0);
  // A host that would change the server's URL is refused the same way.
  EXPECT_EQ(run(smtp, "setmailhost('u', 'p', 'evil@mail.test') return sendmail('a@x', 'b@x', 'm')"),
            "false, \"invalid mail host \"evil@mail.test\"\"");
  EXPECT_EQ(smtp.connections(), 0);
}

TEST_F(KivMail, ArgumentsAreChecked) {
  EXPECT_EQ(RunScript(*L_, "return sendmail('a@x', 2, 'm')"),
            "error: t.oa:1: invalid argument #2 to sendmail (str expected, got num)");
  EXPECT_EQ(RunScript(*L_, "return setmailhost('u', 'p')"),
            "error: t.oa:1: invalid argument #3 to setmailhost (str expected, got nil)");
}

// ---- Consul ----

ztest::Config tokenConfig() {
  ztest::Config c;
  c.token = "tok";
  return c;
}

class KivConsul : public ::testing::Test {
 protected:
  // server_ is built before this body runs, so its address is known here. Initialize comes last so
  // that the client picks up the address and token just set.
  KivConsul() : server_(tokenConfig()) {
    env_.UseServer(server_.address(), "tok");
    consul::Initialize();
  }
  ~KivConsul() override { consul::Initialize(); }

  std::string run(const std::string& script) { return RunScript(*L_, script); }
  void unreachable() {
    env_.env.Set("CONSUL_HTTP_ADDR", "127.0.0.1:1");
    consul::Initialize();
  }

  consul::testenv::CleanEnv env_;
  ztest::ConsulTestServer server_;
  LStateHandle L_ = NewState();
};

TEST_F(KivConsul, AvailableAndCheckError) {
  // A passing consulcheckerror gives no value at all, not even nil, so only the "true" of
  // consulavailable is rendered.
  EXPECT_EQ(run("return consulavailable(), consulcheckerror()"), "true");
  env_.env.Unset("CONSUL_HTTP_TOKEN");
  consul::Initialize();
  EXPECT_EQ(run("return consulavailable(), consulcheckerror()"), "false, \"client token unavailable\"");
}

TEST_F(KivConsul, KeysWithQueryAndFragmentCharactersAreEncoded) {
  // A raw ? or # would cut the path short at app/a. The log shows the escaped path, while GetKey
  // finds the key under its plain name.
  EXPECT_EQ(run("return consulputkey('app/a?b#c', 'v1')"), "");
  EXPECT_EQ(server_.log().last().target, "/v1/kv/app/a%3Fb%23c");
  ASSERT_TRUE(server_.GetKey("app/a?b#c"));
  EXPECT_EQ(server_.GetKey("app/a?b#c")->value, "v1");
  // Asking for app/a last shows that the put did not land on the cut-off key, and makes its path
  // the latest log entry.
  EXPECT_EQ(run("return consulgetkey('app/a?b#c'), consulcheckkey('app/a?b#c'), consulcheckkey('app/a')"),
            "\"v1\", true, false");
  EXPECT_EQ(server_.log().last().target, "/v1/kv/app/a");
  EXPECT_EQ(run("return consulgetkey('nope')"), "nil");
  EXPECT_EQ(run("return consulputkey('a/../b', 'v')"),
            "\"invalid key \"a/../b\": a key has no \".\" or \"..\" segments\"");
}

TEST_F(KivConsul, GetKeysReturnsTheTreeBelowThePrefix) {
  server_.SetKey("app/x", "1");
  server_.SetKey("app/sub/y", "2");
  server_.SetKey("apple", "3");
  const std::string collect =
      "dcl t = consulgetkeys(%s) dcl out = {} for k, v in pairs(t) do insert(out, k .. '=' .. v) end "
      "sort(out) return concat(out, ',')";
  auto with = [&](const std::string& prefix) {
    std::string s = collect;
    return run(s.replace(s.find("%s"), 2, prefix));
  };
  // Keys come back relative to the prefix, with or without its final slash. The prefix ends at a
  // segment, so apple is not below app.
  EXPECT_EQ(with("'app'"), "\"sub/y=2,x=1\"");
  EXPECT_EQ(with("'app/'"), "\"sub/y=2,x=1\"");
  EXPECT_EQ(with("'none'"), "\"\"");
  // An empty list means that no key matched; nil means that Consul could not be asked.
  unreachable();
  EXPECT_EQ(run("return consulgetkeys('app'), consulgetkey('app/x')"), "nil, nil");
}

TEST_F(KivConsul, SetKeysWritesEveryPairBelowThePrefix) {
  // Positional values take their index as key, a leading slash is dropped rather than doubled, and
  // bools and nums are written as text: [2.5] = 7 becomes cfg/2.5=7.
  EXPECT_EQ(run("return consulsetkeys('cfg', {'x', 'y', name = 'n', ['/lead'] = true, [2.5] = 7})"), "");
  Strings got;
  for (const auto& e : server_.Entries()) got.push_back(e.key + "=" + e.value);
  EXPECT_EQ(got, (Strings{"cfg/1=x", "cfg/2=y", "cfg/2.5=7", "cfg/lead=true", "cfg/name=n"}));

  server_.AddFault({.method = "PUT", .path_prefix = "/v1/kv/", .status = 500, .body = "boom"});
  EXPECT_EQ(run("return consulsetkeys('cfg', {a = 1})"), "\"Unexpected response code: 500 (boom)\"");
  EXPECT_EQ(run("return consulsetkeys('cfg', 'x')"),
            "error: t.oa:1: invalid argument #2 to consulsetkeys (list expected, got str)");
}

TEST_F(KivConsul, DeleteKeysTakesAMissingKeyAsAFolder) {
  // cfg is not itself a key, so cfg/a and cfg/b/c go, while cfgother merely shares its first
  // letters and stays. The key one exists and is deleted directly.
  for (const char* k : {"cfg/a", "cfg/b/c", "cfgother", "one"}) server_.SetKey(k, "v");
  EXPECT_EQ(run("consuldeletekeys('cfg') return consuldeletekeys('one')"), "");
  Strings left;
  for (const auto& e : server_.Entries()) left.push_back(e.key);
  EXPECT_EQ(left, Strings{"cfgother"});
  EXPECT_EQ(run("return type(consuldeletekeys(''))"), "\"str\"");
}

TEST_F(KivConsul, UnreachableConsulIsAText) {
  unreachable();
  const std::string refused = "dial tcp 127.0.0.1:1: connect: connection refused";
  // The dial error may be wrapped in more words, hence the substring test. consulavailable reports
  // the same failure as a plain false.
  for (const char* call : {"consulcheckkey('k')", "consulputkey('k', 'v')", "consulcheckerror()",
                           "consuldeletekeys('k')", "consulsetkeys('p', {a = 1})"}) {
    SCOPED_TRACE(call);
    const std::string results = run(std::string("return ") + call);
    EXPECT_NE(results.find(refused), std::string::npos) << results;
  }
  EXPECT_EQ(run("return consulavailable()"), "false");
}

}  // namespace
}  // namespace oa
