/*
 * Tests the version text and the start-up routine. Start fixes state for the whole process and may
 * end it, so its tests run it in death-test children and judge them by exit status and standard
 * error.
 */
#include "common/service/startup.h"

#include <gtest/gtest.h>

#include <regex>

#include "buildinfo.h"
#include "common/service/identity.h"
#include "common/service/version.h"
#include "common/tls/tls.h"

namespace service {
namespace {

TEST(VersionTest, FiveLines) {
  std::string v = Version("zol-ops", "1.2.3");
  std::string want = "Command    - zol-ops\n"
                     "Version    - 1.2.3+" + std::string(core::BuildCommit()) + "\n"
                     "Build Date - " + core::BuildDate() + "\n";
  auto firstEnd = v.find('\n');
  ASSERT_NE(firstEnd, std::string::npos);
  EXPECT_NE(v.substr(0, firstEnd).find("Copyright"), std::string::npos);
  std::string rest = v.substr(firstEnd + 1);
  EXPECT_EQ(rest.substr(0, want.size()), want);
  // The platform is spelled out, so this expectation holds only for x86-64 builds.
  EXPECT_TRUE(std::regex_match(rest.substr(want.size()), std::regex("Compiler   - (gcc|clang) [0-9.]+ linux/amd64\n")))
      << rest.substr(want.size());
  EXPECT_TRUE(std::regex_match(std::string(core::BuildDate()),
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}Z")));
}

// Start-up runs in a fresh process: the identity and settings are fixed
// once per process.
TEST(StartDeathTest, OrderAndFixedIdentity) {
  // This style runs the test binary anew for the child, so no earlier test can have fixed the
  // identity there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    setenv("KIV_OAUTH_CLIENT_ID", " zol.tester ", 1);
    setenv("KIV_SSL_VERIFY", "FALSE", 1);
    // With no such root DeploymentInfo fails, which shows that Start carries on without a
    // deployment.
    setenv("ZOLMAINROOT", "/nonexistent-root", 1);
    std::vector<std::string> seen;
    char arg0[] = "tester";
    char* argv[] = {arg0, nullptr};
    Start(1, argv,
          {.steps = {[&]() -> core::Result<void> {
                       // Reading the setting inside a step proves that the TLS settings were
                       // worked out before the steps ran.
                       seen.push_back(tls::Current().SSLVerify ? "verify" : "no-verify");
                       return core::Ok();
                     },
                     [&]() -> core::Result<void> {
                       seen.push_back("second");
                       return core::Ok();
                     }}});
    setenv("KIV_OAUTH_CLIENT_ID", "zol.other", 1);  // too late to matter
    bool ok = seen == std::vector<std::string>{"no-verify", "second"} && ServiceID() == "tester" &&
              ClientID() == "zol.tester" && translate::T("common.timeoutError") == "operation timed out";
    // The parent sees only the child's output and status, so the outcome is printed for the
    // pattern below to match.
    std::fprintf(stderr, "%s %s %zu\n", ok ? "good" : "bad", ServiceID().c_str(), seen.size());
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "good tester 2");
}

TEST(StartDeathTest, FailingStepExits2) {
  char arg0[] = "tester";
  char* argv[] = {arg0, nullptr};
  // The anchors require the error text to be all that reaches standard error.
  EXPECT_EXIT(Start(1, argv, {.steps = {[] { return core::Result<void>(core::Error::New("no consul settings")); }}}),
              ::testing::ExitedWithCode(2), "^no consul settings\n$");
}

}  // namespace
}  // namespace service
