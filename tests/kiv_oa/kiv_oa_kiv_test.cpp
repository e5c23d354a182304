// kiv-oa's deployment, mail and Consul procs in the built program: the
// Consul settings come from the environment as in every program, and the
// mail procs' debug log names the user and the server but never the secret.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/consul_test_server.h"
#include "testing/logon_test_server.h"
#include "testing/test_support.h"

namespace {

ztest::ChildResult kivOa(const std::vector<std::string>& args, const std::string& cwd, std::vector<std::string> env) {
  std::vector<std::string> argv{ztest::BinPath("kiv-oa")};
  argv.insert(argv.end(), args.begin(), args.end());
  env.push_back("KIV_LOG_FORMAT=message");
  env.push_back("ZOLMAINROOT=" + cwd + "/no-deployment");
  return ztest::RunChild(argv, {.env = env,
                                .unset_env = {"KIV_LOG_LEVEL", "KIV_LOG_ENABLE", "LC_ALL", "LANG", "KIV_CONSUL_CONF",
                                              "CONSUL_HOST", "CONSUL_PORT", "CONSUL_TOKEN", "CONSUL_TOKEN_FILE",
                                              "ZOLDEPLOYID", "ZOLHOME", "ZOLCONFIG", "http_proxy", "HTTP_PROXY"},
                                .stdin_text = "",
                                .timeout = std::chrono::seconds(60),
                                .cwd = cwd});
}

TEST(KivOaProcs, ConsulKeysThroughTheProgram) {
  ASSERT_TRUE(std::filesystem::exists(ztest::BinPath("kiv-oa")));
  ztest::Config cfg;
  cfg.token = "tok";
  ztest::ConsulTestServer consul(cfg);
  ztest::TempDir dir;
  dir.WriteFile("kv.oa",
                "put(consulavailable(), consulputkey('e2e/a?b#c', 'v1'), consulgetkey('e2e/a?b#c'))\n"
                "consulsetkeys('e2e/set', {'x', k = 'y'})\n"
                "dcl t = consulgetkeys('e2e/set')\n"
                "put(t['1'], t.k, consulcheckkey('e2e/none'))\n"
                "consuldeletekeys('e2e')\n"
                "put(consulcheckkey('e2e/a?b#c'), type(deploymentinfo()))\n");
  const ztest::ChildResult r =
      kivOa({"kv.oa"}, dir.path(), {"CONSUL_HTTP_ADDR=" + consul.address(), "CONSUL_HTTP_TOKEN=tok"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "true\tnil\tv1\nx\ty\tfalse\nfalse\tstr\n");  // a put gives no value: nil
  EXPECT_EQ(consul.log().Count("PUT", "/v1/kv/e2e/a?b#c"), 1u);
  bool encoded = false;
  for (const auto& e : consul.log().entries()) encoded |= e.target == "/v1/kv/e2e/a%3Fb%23c";
  EXPECT_TRUE(encoded);
  EXPECT_TRUE(consul.Entries().empty());
}

TEST(KivOaProcs, MailDebugLogKeepsTheSecretOut) {
  ztest::TempDir dir;
  // The host is refused before any connection is made.
  dir.WriteFile("mail.oa",
                "setmailhost('ann', 's3cret', 'bad@host')\n"
                "put(sendmail('a@x', 'b@x, c@x', 'Subject: s'))\n");
  const ztest::ChildResult r = kivOa({"-debug", "mail.oa"}, dir.path(), {});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("false\tinvalid mail host \"bad@host\"\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Email user ann email server system name bad@host\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Email from a@x email to [b@x c@x] email message Subject: s\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("sendMailError"), std::string::npos) << r.err;
  EXPECT_EQ((r.out + r.err).find("s3cret"), std::string::npos);
}

// The program starts without OpenSSL (libcurl brings it at the first TLS
// use), and still checks a client key pair at start through it: an
// encrypted key is reported before the script runs, a sound pair silently.
TEST(KivOaProcs, OpenSSLLoadedOnlyWhenUsed) {
  ztest::TempDir dir;
  dir.WriteFile("run.oa", "put('ran')\n");
  // The loader lists what it loads at start, and the program does not run.
  const ztest::ChildResult deps = kivOa({"run.oa"}, dir.path(), {"LD_TRACE_LOADED_OBJECTS=1"});
  EXPECT_NE(deps.out.find("libc.so"), std::string::npos) << deps.out;
  EXPECT_EQ(deps.out.find("libssl"), std::string::npos) << deps.out;
  EXPECT_EQ(deps.out.find("libcrypto"), std::string::npos) << deps.out;

  ztest::TestCertificates certs;
  ASSERT_TRUE(certs.ok());
  const std::string encrypted = dir.Join("enc.key");
  ASSERT_EQ(std::system(("openssl pkey -in " + certs.KeyFile() + " -aes-128-cbc -passout pass:pw -out " + encrypted +
                         " >/dev/null 2>&1")
                            .c_str()),
            0);
  struct {
    std::string key;
    std::string err;
  } cases[] = {
      {certs.KeyFile(), ""},
      {encrypted, "Unable to use client key [" + encrypted +
                      "]: the key is encrypted with a pass phrase, which is not supported\n"},
  };
  for (const auto& c : cases) {
    const ztest::ChildResult r =
        kivOa({"run.oa"}, dir.path(), {"KIV_CLIENT_CERT=" + certs.CertFile(), "KIV_CLIENT_KEY=" + c.key});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "ran\n");
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
