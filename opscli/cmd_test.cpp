/*
 * Checks the text and exit status of the Consul guard when Consul itself fails in a way the guard
 * has no special wording for. A test server answers the health query with status 500, and each row
 * combines a deployment, a token and a caller supplied through checkConsulAs. The settings reach
 * the code through environment variables, so the Consul state is initialised again for each row.
 */
#include "opscli/cmd.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/consul/consul.h"
#include "opscli/opscli_testenv.h"
#include "testing/consul_test_server.h"
#include "testing/test_support.h"

namespace opscli {
namespace {

core::Result<CurrentUser> alice() { return CurrentUser{"alice-not-installer", "1234"}; }
// Keeps the login that differs from the install user, so the uid 0 exemption alone decides the
// outcome.
core::Result<CurrentUser> superuser() { return CurrentUser{"alice-not-installer", "0"}; }
core::Result<CurrentUser> unknownUser() { return core::Error::New("user: unknown userid 4321"); }
// Uses a uid other than 0, so the match on the login is what is tested, even when the tests run as
// root.
core::Result<CurrentUser> installer() { return CurrentUser{::getpwuid(::getuid())->pw_name, "1234"}; }

// The guard's explanations when Consul answers with an error that is
// neither an authorisation failure nor a refused connection: what follows
// depends on the deployment, the caller and the token.
TEST(ConsulGuard, ExplanationsByCallerAndToken) {
  testenv::Catalogs();
  ztest::Config config;
  config.token = "t";
  ztest::ConsulTestServer consul(config);
  // The 500 text holds neither 403 nor "connection refused", which leads the guard into its last
  // branch.
  consul.AddFault({.method = "GET", .path_prefix = "/v1/health/service/consul", .nth = 1, .times = 0,
                   .status = 500, .body = "no leader"});
  ztest::TempDir root;
  std::filesystem::create_directories(root.Join("nuva/home"));
  std::filesystem::create_directories(root.Join("nuva/config/var/log"));
  // The deployment's install user is expected to be the account running the test.
  const std::string installUser = ::getpwuid(::getuid())->pw_name;
  const std::string failed = "Unable to access Consul: Unexpected response code: 500 (no leader)\n";
  const std::string noToken = "Unable to access Consul: client token unavailable\n";
  const std::string tokenHelp =
      "Specify the token via the CONSUL_TOKEN environment variable, --token, or --token-file\n";
  const std::string userHelp = "The user 'alice-not-installer' may not have read access to the Consul client token file\n"
                               "Run as the ZOL install user '" + installUser +
                               "' or specify the token via the CONSUL_TOKEN environment variable, --token, or --token-file\n";
  struct Row {
    std::string what;
    bool deployment;
    std::string token;
    CurrentUserFunc user;
    std::string out;
  } rows[] = {
      {"another user", true, "t", alice, failed + userHelp},
      {"another user, no token", true, "", alice, noToken + userHelp},
      {"the install user", true, "t", installer, failed},
      {"the install user, no token", true, "", installer, noToken + tokenHelp},
      {"root", true, "", superuser, noToken + tokenHelp},
      {"unknown user", true, "t", unknownUser, failed},
      {"no deployment", false, "t", alice, failed},
      {"no deployment, no token", false, "", alice, noToken + tokenHelp},
  };
  for (const auto& r : rows) {
    // Lives for one pass of the loop, so the variables of one row do not leak into the next.
    ztest::EnvGuard env;
    env.Set("CONSUL_HTTP_ADDR", consul.address());
    env.Unset("CONSUL_HTTP_TOKEN");
    env.Unset("CONSUL_TOKEN_FILE");
    env.Unset("KIV_CONSUL_CONF");
    if (r.token.empty()) env.Unset("CONSUL_TOKEN"); else env.Set("CONSUL_TOKEN", r.token);
    // The "none" directory is never created, so no deployment is found there.
    env.Set("ZOLMAINROOT", r.deployment ? root.path() : root.Join("none"));
    env.Unset("ZOLDEPLOYID");
    env.Unset("ZOLHOME");
    env.Unset("ZOLCONFIG");
    // Must follow the environment changes above, or the guard would work with the previous row's
    // address and token.
    consul::Initialize();
    testenv::CapturedOut out;
    auto res = checkConsulAs(r.user);
    EXPECT_EQ(ExitCodeOf(res.error()), 1) << r.what;
    EXPECT_EQ(out.text(), r.out) << r.what;
  }
  // The last row's guard is gone by now, so this drops the test server's settings for later tests.
  consul::Initialize();
}

}  // namespace
}  // namespace opscli
