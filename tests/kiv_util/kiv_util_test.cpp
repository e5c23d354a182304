// kiv-util run as the agent's task list and operators run it, against the
// Consul test server and the logon test server: the client life cycle, the
// repair of a lost secret, command-line and input errors, failures of the
// logon service, and what the debug records may never show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/consul_test_server.h"
#include "testing/logon_test_server.h"
#include "testing/test_support.h"

namespace {

using ::testing::HasSubstr;

// The Consul server, the logon server and the program's environment all get this one value. It is
// also one of the strings that must not turn up in the debug records.
constexpr const char* kConsulToken = "ztest-consul-token-5e1b";

// Both servers belong to the fixture, so each test starts with no keys, clients, faults or logged
// requests from another test.
class KivUtil : public ::testing::Test {
 protected:
  KivUtil() { logon_.SetConsulToken(kConsulToken); }

  // Runs kiv-util with Consul and the logon service of the fixture; a later
  // NAME=value replaces the fixture's value of that name, a NAME without
  // "=" removes it.
  ztest::ChildResult util(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    // args is a copy, so the program's path can be put in front without touching the caller's row.
    args.insert(args.begin(), ztest::BinPath("kiv-util"));
    ztest::ChildOptions o;
    o.timeout = std::chrono::seconds(60);
    o.env = {"CONSUL_HTTP_ADDR=" + consul_.address(), std::string("CONSUL_HTTP_TOKEN=") + kConsulToken,
             "ZOL_SERVICES_ENDPOINT=" + logon_.url(), "KIV_OAUTH_URI=" + logon_.url(), "KIV_LOG_FORMAT=message"};
    // These could come from the calling shell and change the outcome: a client id there would
    // replace the default zol.ops, and a proxy could take requests away from the two local
    // servers.
    o.unset_env = {
        "CONSUL_TOKEN",  "CONSUL_TOKEN_FILE", "KIV_CONSUL_CONF", "KIV_OAUTH_CLIENT_ID", "KIV_OAUTH_CLIENT_SECRET",
        "KIV_LOG_LEVEL", "KIV_LOG_ENABLE",    "ZOLROOT",         "ZOLDEPLOYID",         "LC_ALL",
        "LANG",          "http_proxy",        "HTTP_PROXY"};
    // This has to come after both lists are filled, since it edits them. A test that passes
    // KIV_LOG_FORMAT=json thus gets that format in place of the one set above.
    ztest::OverrideEnv(o, env);
    return ztest::RunChild(args, o);
  }

  // keyID is the client id without its "zol." prefix: the secret of zol.alpha is under
  // config/alpha. An absent key gives nullopt, which stays distinct from a key with an empty
  // value.
  std::optional<std::string> secretInConsul(const std::string& keyID) {
    auto e = consul_.GetKey("config/" + keyID + "/oauth2.client.clientSecret");
    if (!e) return std::nullopt;
    return e->value;
  }

  ztest::ConsulTestServer consul_{ztest::Config{.token = kConsulToken}};
  ztest::LogonTestServer logon_;
};

TEST_F(KivUtil, ClientLifeCycle) {
  // The web services, the logon service among them, found through Consul.
  consul_.AddService({.id = "httpd", .name = "httpd", .port = logon_.port()});
  // The names carry no "=", so both endpoint variables are removed and the httpd service
  // registered above is what leads the program to the logon server.
  const std::vector<std::string> discovered = {"ZOL_SERVICES_ENDPOINT", "KIV_OAUTH_URI"};

  EXPECT_TRUE(ztest::Exited(util({"available", "-id", "zol.alpha"}, discovered), 1, "",
                            "The OAUTH client zol.alpha is not registered\n"));
  EXPECT_TRUE(ztest::Exited(util({"register", "-id", "zol.alpha"}, discovered), 0, "", ""));
  auto secret = logon_.ClientSecret("zol.alpha");
  // Without this check the comparison below could pass with the secret missing on both sides, as
  // two empty optionals are equal.
  ASSERT_TRUE(secret);
  EXPECT_EQ(secretInConsul("alpha"), secret);
  EXPECT_THAT(logon_.RegistrationBody("zol.alpha").value_or(""),
              HasSubstr(R"("authorized_grant_types":["client_credentials"])"));
  // The same option in its other spelling, two dashes and an equals sign. The answer is now on
  // standard output with status 0, whereas the unregistered client was reported on standard error
  // with 1.
  EXPECT_TRUE(ztest::Exited(util({"available", "--id=zol.alpha"}, discovered), 0,
                            "The OAUTH client is properly registered\n", ""));

  // The periodic task: nothing to do, not one request to the logon service.
  const auto asked = logon_.log().size();
  EXPECT_TRUE(ztest::Exited(util({"register", "-id", "zol.alpha"}, discovered), 0, "", ""));
  // The secret found in Consul is enough to decide that there is nothing to do. A register that
  // asked the logon service here would load it on each periodic run.
  EXPECT_EQ(logon_.log().size(), asked);

  auto token = util({"token", "-id", "zol.alpha"}, discovered);
  ASSERT_EQ(token.exit_code, 0) << token.err;
  auto issued = logon_.IssuedTokens();
  // back() on an empty vector is undefined, so this check is fatal. The last token is the one to
  // compare, since earlier commands may have had tokens issued as well.
  ASSERT_FALSE(issued.empty());
  EXPECT_EQ(token.out, issued.back() + "\n");
  EXPECT_EQ(token.err, "");

  EXPECT_TRUE(ztest::Exited(util({"deregister", "-id", "zol.alpha"}, discovered), 0, "", ""));
  // Deregistering has to clear both places. A secret left in Consul would make the next register
  // believe that the client still exists.
  EXPECT_FALSE(logon_.ClientSecret("zol.alpha"));
  EXPECT_FALSE(secretInConsul("alpha"));
  EXPECT_TRUE(ztest::Exited(util({"deregister", "-id", "zol.alpha"}, discovered), 0, "", ""));  // unknown: no error

  // Without -id the process's own client id is meant.
  EXPECT_TRUE(ztest::Exited(util({"register"}, {"KIV_OAUTH_CLIENT_ID= zol.own "}), 0, "", ""));
  // The blanks around the id in the environment value are dropped: " zol.own " registers zol.own.
  EXPECT_TRUE(logon_.ClientSecret("zol.own"));
  // With neither -id nor the variable the id falls back to zol.ops, which nobody has registered
  // here.
  EXPECT_TRUE(ztest::Exited(util({"available"}), 1, "", "The OAUTH client zol.ops is not registered\n"));
}

TEST_F(KivUtil, LostSecretIsRepairedOnlyWithForce) {
  // The client is added on the logon side only. Consul has no secret for it, which is the state of
  // a client whose secret was lost.
  logon_.AddClient("zol.beta", "lost-secret-1");
  auto plain = util({"register", "-id", "zol.beta"});
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_EQ(plain.err, "client registration failed: Client already exists: zol.beta\n");
  // The refused attempt must leave things as they were: the old secret still works for whoever
  // holds it, and no unusable new one is stored in Consul.
  EXPECT_EQ(logon_.ClientSecret("zol.beta"), "lost-secret-1");
  EXPECT_FALSE(secretInConsul("beta"));

  EXPECT_TRUE(ztest::Exited(util({"register", "-id", "zol.beta", "-force"}), 0, "", ""));
  auto renewed = logon_.ClientSecret("zol.beta");
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, "lost-secret-1");
  EXPECT_EQ(secretInConsul("beta"), renewed);
  // The repair is a deletion followed by a new registration. This count is the base for the last
  // check of the test, where it must still be 1.
  EXPECT_EQ(logon_.log().Count("DELETE", "/ZOLLogon/oauth/clients/zol.beta"), 1u);

  // With the secret in place -force asks the logon service, which knows the
  // client: nothing changes.
  EXPECT_TRUE(ztest::Exited(util({"register", "-force", "-id", "zol.beta"}), 0, "", ""));
  EXPECT_EQ(logon_.ClientSecret("zol.beta"), renewed);
  EXPECT_EQ(logon_.log().Count("DELETE", "/ZOLLogon/oauth/clients/zol.beta"), 1u);
}

TEST_F(KivUtil, CommandLineAndInputErrors) {
  const std::string idNeeded = "The '-id [clientID]' argument is required\n";
  // The message quotes the id as it was given, prefix included, even where the part after the
  // prefix is what is refused.
  auto refused = [](const std::string& quoted) {
    return "The client id " + quoted +
           " cannot be used: it must not contain \"/\", \"?\", \"#\" or a NUL character, nor be \".\" or \"..\"\n";
  };
  // The id is judged after "zol." is taken off: "zol.." leaves "." and "zol." leaves nothing, so
  // both are refused. -force takes no value, so a "false" after it counts as a left-over word. An
  // empty id is reported before left-over words. The last row passes these checks and fails on the
  // missing key in Consul.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string err;
  } rows[] = {
      {{}, {}, 1, "Missing sub-command (register|deregister|token)\n"},
      {{"-debug"}, {}, 1, "Missing sub-command (register|deregister|token)\n"},
      {{"frobnicate"}, {}, 1, "[frobnicate] is not a valid subcommand (available|register|deregister|token)\n"},
      {{"Register"}, {}, 1, "[Register] is not a valid subcommand (available|register|deregister|token)\n"},
      // The Consul check comes before the sub-command word.
      {{"frobnicate"}, {"CONSUL_HTTP_ADDR=127.0.0.1:1"}, 1, "Consul is not available or is not accessible\n"},
      {{"register"}, {"CONSUL_HTTP_TOKEN=wrong"}, 1, "Consul is not available or is not accessible\n"},
      {{"available"}, {"CONSUL_HTTP_TOKEN"}, 1, "Consul is not available or is not accessible\n"},
      {{"available", "-id", ""}, {}, 1, idNeeded},
      {{"register", "-id=", "left", "over"}, {}, 1, idNeeded},
      {{"token", "-id", "zol.x", "left", "over"}, {}, 1, "Invalid argument(s): [left over]\n"},
      {{"register", "-id", "zol.x", "-force", "false"}, {}, 1, "Invalid argument(s): [false]\n"},
      {{"register", "-id", "a/b"}, {}, 1, refused("\"a/b\"")},
      {{"deregister", "-id", ".."}, {}, 1, refused("\"..\"")},
      {{"token", "-id", "zol.."}, {}, 1, refused("\"zol..\"")},
      {{"available", "-id", "zol."}, {}, 1, refused("\"zol.\"")},
      {{"register", "-id", "a?b"}, {}, 1, refused("\"a?b\"")},
      {{"register", "-id", "x#frag"}, {}, 1, refused("\"x#frag\"")},
      {{"token", "-id", "zol.none"}, {}, 1, "the key does not exist\n"},
  };
  for (const auto& r : rows) {
    std::string label;
    for (const auto& a : r.args) label += "[" + a + "]";
    // Cleared for each row, so the size check below counts the requests of this run alone.
    logon_.log().clear();
    auto res = util(r.args, r.env);
    EXPECT_EQ(res.exit_code, r.code) << label << "\n" << res.err;
    EXPECT_EQ(res.err, r.err) << label;
    EXPECT_EQ(res.out, "") << label;
    EXPECT_EQ(logon_.log().size(), 0u) << label;  // refused before any request
  }
  // Nothing of the refused ids reached Consul either.
  for (const auto& e : consul_.log().entries()) EXPECT_THAT(e.path, ::testing::Not(HasSubstr("a/b"))) << e.target;
}

TEST_F(KivUtil, OptionErrorsAndHelpPages) {
  // Help and option errors both end with 2. An error before the sub-command word shows the
  // program's usage on standard output; one after it shows that command's options on standard
  // error.
  const struct {
    std::vector<std::string> args;
    std::string out;
    std::vector<std::string> err;  // substrings of standard error
  } rows[] = {
      {{"-nosuch"},
       "Usage of kiv-util:\n"
       "  kiv-util <-debug> <-version> [available|register|deregister|token] <-id [clientID]>\n"
       "  -debug\n    \tEnable debug logging\n  -version\n    \tDisplay version information\n",
       {"flag provided but not defined: -nosuch\n"}},
      {{"-h", "register"}, "", {}},
      {{"available", "-h"},
       "",
       {"Usage of available:\n  -id string\n    \tThe clientID to check (default \"zol.ops\")\n"}},
      {{"register", "-x"},
       "",
       {"flag provided but not defined: -x\nUsage of register:\n",
        "  -force\n    \tForce re-registration if secret not found\n",
        "  -id string\n    \tThe clientID to register (default \"zol.ops\")\n"}},
      {{"deregister", "--help"}, "", {"Usage of register:\n  -id string\n    \tThe clientID to register"}},
      {{"token", "-force"}, "", {"flag provided but not defined: -force\nUsage of register:\n"}},
  };
  for (const auto& r : rows) {
    auto res = util(r.args);
    EXPECT_EQ(res.exit_code, 2) << r.args[0] << "\n" << res.err;
    // An empty out means that standard output is not checked, not that it has to be empty. The "-h
    // register" row relies on this: it does print a page, which is looked at after the loop.
    if (!r.out.empty()) {
      EXPECT_EQ(res.out, r.out);
    }
    for (const auto& e : r.err) EXPECT_THAT(res.err, HasSubstr(e)) << r.args[0];
  }
  auto help = util({"-h"});
  EXPECT_THAT(help.out, HasSubstr("Usage of kiv-util:\n"));

  // The runs above may have left requests in the log, and the check at the end needs to see those
  // of the version run alone.
  consul_.log().clear();
  auto version = util({"-version", "register"});
  EXPECT_EQ(version.exit_code, 0);
  // MatchesRegex has to match the whole text, so an extra or missing line fails too. The commit,
  // date and compiler differ between builds and are matched by their form only.
  EXPECT_THAT(version.out, ::testing::MatchesRegex("[^\n]+\nCommand    - kiv-util\nVersion    - 1\\.3\\.0\\+[0-9a-z]+\n"
                                                   "Build Date - [^\n]+\nCompiler   - [^\n]+\n"));
  EXPECT_EQ(consul_.log().size(), 0u);  // no Consul check for the version
}

TEST_F(KivUtil, LogonServiceFailures) {
  // zol.known is set up in both places, so token and deregister get as far as the request that is
  // made to fail. zol.delta exists in neither, so register really tries to create it.
  logon_.AddClient("zol.known", "known-secret");
  consul_.SetKey("config/known/oauth2.client.clientSecret", "known-secret");
  // The prefix of the clients path also matches the admin token request to its consul entry. That
  // request is the first POST, so nth = 2 hits the registration itself. The body with a line feed
  // checks that the message is folded into one line: "down for maintenance".
  const struct {
    const char* what;
    std::vector<std::string> args;
    ztest::Fault fault;
    std::string err;  // substring of the one line on standard error
  } rows[] = {
      {"admin token refused",
       {"register", "-id", "zol.delta"},
       {.method = "POST", .path_prefix = "/ZOLLogon/oauth/clients/consul", .status = 500, .body = "oops"},
       "status code 500"},
      {"admin token garbage",
       {"register", "-id", "zol.delta"},
       {.method = "POST", .path_prefix = "/ZOLLogon/oauth/clients/consul", .status = 200, .body = "<html>"},
       "invalid character '<'"},
      {"admin token without token",
       {"deregister", "-id", "zol.known"},
       {.method = "POST", .path_prefix = "/ZOLLogon/oauth/clients/consul", .status = 200, .body = "{\"x\":1}"},
       "has no access_token"},
      {"registration refused",
       {"register", "-id", "zol.delta"},
       {.method = "POST",
        .path_prefix = "/ZOLLogon/oauth/clients",
        .nth = 2,
        .status = 503,
        .body = "down for\nmaintenance"},
       "client registration failed: down for maintenance"},
      {"registration echoes the secret",
       {"register", "-id", "zol.delta"},
       {.method = "POST",
        .path_prefix = "/ZOLLogon/oauth/clients",
        .nth = 2,
        .status = 400,
        .body = "{\"client_secret\":\"echoed-secret-value\"}"},
       "client registration failed: {\"client_secret\":\"********\"}"},
      {"connection dropped",
       {"register", "-id", "zol.delta"},
       {.method = "POST", .path_prefix = "/ZOLLogon/oauth/clients", .nth = 2, .drop = true},
       "/ZOLLogon/oauth/clients\": EOF"},
      {"deletion fails",
       {"deregister", "-id", "zol.known"},
       {.method = "DELETE", .path_prefix = "/ZOLLogon/oauth/clients/", .status = 500, .body = "boom"},
       "unable to delete client: boom"},
      {"token refused",
       {"token", "-id", "zol.known"},
       {.method = "POST", .path_prefix = "/ZOLLogon/oauth/token", .status = 401, .body = "{\"error\":\"x\"}"},
       "cannot fetch token: status code 401"},
      {"token garbage",
       {"token", "-id", "zol.known"},
       {.method = "POST", .path_prefix = "/ZOLLogon/oauth/token", .status = 200, .body = "\x01\xff garbage"},
       "cannot fetch token"},
  };
  for (const auto& r : rows) {
    // A fault from the previous row could still be armed and would hit this run's requests as
    // well.
    logon_.ClearFaults();
    logon_.AddFault(r.fault);
    auto res = util(r.args);
    EXPECT_EQ(res.exit_code, 1) << r.what << "\n" << res.err;
    EXPECT_EQ(res.out, "") << r.what;
    EXPECT_THAT(res.err, HasSubstr(r.err)) << r.what;
    // Exactly one line feed means one record, whatever the server's answer contained.
    EXPECT_EQ(std::count(res.err.begin(), res.err.end(), '\n'), 1) << r.what << "\n" << res.err;
    EXPECT_THAT(res.err, ::testing::Not(HasSubstr("echoed-secret-value"))) << r.what;
    // Nothing half done: no secret without a registration, the known client kept.
    EXPECT_FALSE(secretInConsul("delta")) << r.what;
    // This also holds for the failed deletion: the secret may leave Consul only after the logon
    // service has removed the client, otherwise a live client would be left without its secret.
    EXPECT_EQ(secretInConsul("known"), "known-secret") << r.what;
    EXPECT_EQ(logon_.ClientSecret("zol.known"), "known-secret") << r.what;
  }
}

// With -debug every request and answer is dumped; the Consul token, the
// client secrets and the access tokens appear in none of the records, and
// only "token" prints a token, on standard output.
TEST_F(KivUtil, NoSecretInAnyLoggedLine) {
  // Starting with a lost secret takes the six runs through different paths: refused, repaired by
  // force, nothing to do, check, token, removal. The later checks use the positions in runs, so
  // the order of the list matters.
  logon_.AddClient("zol.gamma", "gamma-lost-secret");
  std::vector<ztest::ChildResult> runs;
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-debug", "register", "-id", "zol.gamma"},
           {"-debug", "register", "-id", "zol.gamma", "-force"},
           {"-debug", "register", "-id", "zol.gamma"},
           {"-debug", "available", "-id", "zol.gamma"},
           {"-debug", "token", "-id", "zol.gamma"},
           {"-debug", "deregister", "-id", "zol.gamma"},
       }) {
    // Replaces the fixture's message format, so whole records are searched and not just their
    // texts.
    runs.push_back(util(args, {"KIV_LOG_FORMAT=json"}));
  }
  // Collected after the last run, so that the tokens issued for all six are included.
  std::vector<std::string> secrets = logon_.IssuedTokens();
  secrets.push_back(kConsulToken);
  secrets.push_back("gamma-lost-secret");
  for (const auto& r : logon_.log().entries()) {
    // Every secret the logon service was sent: the registrations' secrets.
    auto at = r.body.find("\"client_secret\":\"");
    // 17 is the length of the searched text, up to and including the quote that opens the value.
    // In {"client_secret":"abc"} at is 1, the value starts at 18 and the closing quote is at 21,
    // so the length is 21 - 1 - 17 = 3.
    if (at != std::string::npos) secrets.push_back(r.body.substr(at + 17, r.body.find('"', at + 17) - at - 17));
  }
  // Guards the search below against passing for lack of anything to search for: besides the two
  // fixed strings, at least four tokens or registration secrets must have been found.
  ASSERT_GE(secrets.size(), 6u);
  std::string all;
  // Standard error only, because the token command is meant to print its token on standard output.
  for (const auto& r : runs) all += r.err;
  for (const auto& s : secrets) {
    // An empty string is found in any text, and a very short one could occur by chance.
    ASSERT_GE(s.size(), 8u);
    EXPECT_THAT(all, ::testing::Not(HasSubstr(s)));
  }
  // The first run meets the lost secret without -force and has to fail; the five after it succeed.
  EXPECT_EQ(runs[0].exit_code, 1);
  for (std::size_t i = 1; i < runs.size(); ++i) EXPECT_EQ(runs[i].exit_code, 0) << i << "\n" << runs[i].err;
  const auto issued = logon_.IssuedTokens();
  ASSERT_FALSE(runs[4].out.empty());
  // The output is the token and a line feed, which is cut off; the check before it keeps size() -
  // 1 from wrapping around. The token is looked up among all issued ones because the deregister
  // run came later and may have had its own.
  EXPECT_NE(std::find(issued.begin(), issued.end(), runs[4].out.substr(0, runs[4].out.size() - 1)), issued.end());
  // The dumps and the program's own debug records are there, masked.
  EXPECT_THAT(all, HasSubstr("Authorization: ********"));
  EXPECT_THAT(all, HasSubstr("X-Consul-Token: ********"));
  EXPECT_THAT(all, HasSubstr("Client is registered with ZOLLogon, but secret was not found"));
  EXPECT_THAT(all, HasSubstr("Forcing new registration..."));
  // Run 2 comes after the repair, so it finds the secret in Consul and only points to -force.
  EXPECT_THAT(runs[2].err, HasSubstr("Client [zol.gamma] secret exists and must already be registered"));
  EXPECT_THAT(runs[2].err, HasSubstr("Run with -force to force delete/re-register"));
}

}  // namespace
