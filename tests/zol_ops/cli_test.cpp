// zol-ops's command line as an operator meets it: the usage pages, the exit
// status of every kind of bad input, the global options' effect on the
// environment the commands see, and the Consul guard in front of every
// command that needs Consul.
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/zol_ops/zol_ops_testenv.h"

namespace {

using zolopstest::BaseEnv;
using zolopstest::ZolOps;

std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

class ZolOpsCli : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(std::filesystem::exists(ztest::BinPath("zol-ops"))); }
};

TEST_F(ZolOpsCli, UsagePages) {
  // The global page without a command, for help and for -h.
  auto plain = ZolOps(BaseEnv(""), {});
  EXPECT_EQ(plain.exit_code, 0);
  EXPECT_EQ(plain.err, "");
  ztest::ExpectGolden(plain.out, "tests/zol_ops/testdata/usage.golden");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"help"}, {"help", "alerts", "more"}, {"-h"}, {"--help"}}) {
    auto r = ZolOps(BaseEnv(""), args);
    EXPECT_EQ(r.exit_code, 0) << joined(args);
    EXPECT_EQ(r.out, plain.out) << joined(args);
  }
  // One sub-command page, as -h after the command shows it.
  auto alerts = ZolOps(BaseEnv(""), {"alerts", "-h"});
  EXPECT_EQ(alerts.exit_code, 2);
  ztest::ExpectGolden(alerts.out, "tests/zol_ops/testdata/usage_alerts.golden");
}

TEST_F(ZolOpsCli, ExitStatusOfBadInput) {
  struct Row {
    std::vector<std::string> args;
    int code;
    std::string outStart;  // the beginning of standard output
    std::string err;       // a text standard error holds ("" for none at all)
  } rows[] = {
      {{"frobnicate"}, 2, "Invalid command: frobnicate\nNAME:\n", ""},
      {{"--debug", "frobnicate"}, 2, "Invalid command: frobnicate\nNAME:\n", ""},
      {{"Alerts"}, 2, "Invalid command: Alerts\n", ""},
      {{"Validate"}, 2, "Invalid command: Validate\n", ""},
      {{"--bogus", "alerts"}, 2, "NAME:\n  zol-ops - ZOL Operations", "flag provided but not defined: -bogus"},
      {{"--debug=maybe"}, 2, "NAME:\n", "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"--consul"}, 2, "NAME:\n", "flag needs an argument: -consul"},
      {{"alerts", "--bogus"}, 2, "NAME:\n  zol-ops alerts - Stream", "flag provided but not defined: -bogus"},
      {{"alerts", "--timeout", "soon"}, 2, "NAME:\n  zol-ops alerts", "invalid value \"soon\" for flag -timeout"},
      {{"tasks", "-h"}, 2, "NAME:\n  zol-ops tasks - Lists tasks", ""},
      {{"help", "-h"}, 0, "Usage: help\n", ""},
      {{"help", "--bogus"}, 2, "Usage: help\n", "flag provided but not defined: -bogus"},
      {{"metrics", "foo"}, 2, "unknown argument(s): [foo]\n", ""},
      {{"notifications", "100%", "sure"}, 2, "unknown argument(s): [100% sure]\n", ""},
      {{"env", "x"}, 2, "unknown argument(s): [x]\n", ""},
      {{"tasks", "a", "--name", "b"}, 2, "unknown argument(s): [a --name b]\n", ""},
      {{"services", "x"}, 2, "unknown argument(s): [x]\n", ""},
      {{"services", "--detail", "a", "--health", "b"}, 2, "Specify only one of -health or -detail\n", ""},
      {{"alerts", "--last", "31"}, 2, "Invalid value for -last: 31. Must be between 0 and 30\n", ""},
      {{"alerts", "--last", "-1"}, 2, "Invalid value for -last: -1. Must be between 0 and 30\n", ""},
      {{"logs", "--min-level", "loud"}, 2, "invalid log level: [[loud]]\n", ""},
      {{"logs", "--match", "a(b"}, 2, "Invalid regular expression: missing ): a(b\n", ""},
      {{"logs", "--source", "[x"}, 2, "Invalid source regular expression: missing ]: [x\n", ""},
      {{"logs", "--match-file", "/nonexistent/m"}, 2,
       "Invalid match file [/nonexistent/m]: stat /nonexistent/m: no such file or directory\n", ""},
      {{"notify"}, 1, "Notification message not provided\nNAME:\n  zol-ops notify", ""},
      {{"notify", "--level", "loud"}, 1, "Notification message not provided\n", ""},
      {{"notify", "--level", "critical", "x"}, 1, "Invalid notification level: critical\nNAME:\n  zol-ops notify", ""},
      {{"--version", "tasks"}, 0, "Copyright (c) The zol-ops authors. All rights reserved.\nCommand    - zol-ops\nVersion    - 1.3.0+", ""},
  };
  for (const auto& r : rows) {
    auto res = ZolOps(BaseEnv(""), r.args);
    const std::string label = joined(r.args);
    EXPECT_EQ(res.exit_code, r.code) << label << "\n" << res.out << res.err;
    EXPECT_EQ(res.out.substr(0, r.outStart.size()), r.outStart) << label;
    if (r.err.empty()) {
      EXPECT_EQ(res.err, "") << label;
    } else {
      EXPECT_NE(res.err.find(r.err), std::string::npos) << label << "\n" << res.err;
    }
  }
}

TEST_F(ZolOpsCli, GlobalOptionsSetTheEnvironmentTheCommandsSee) {
  ztest::TempDir dir;
  const std::string tokenFile = dir.WriteFile("token", "file-token\n");
  auto env = BaseEnv("127.0.0.1:1");
  env.push_back("KIV_SSL_VERIFY=true");
  auto r = ZolOps(env, {"--insecure", "--consul", "127.0.0.1:2", "--token", "given", "--token-file", tokenFile, "env"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const std::string& line : std::vector<std::string>{"  CONSUL_HTTP_ADDR       = 127.0.0.1:2", "  CONSUL_HTTP_SSL_VERIFY = false",
                                 "  CONSUL_TOKEN           = ********", "  CONSUL_TOKEN_FILE      = " + tokenFile,
                                 "  KIV_SSL_VERIFY         = false"}) {
    EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find("given"), std::string::npos);

  // Empty values leave the environment as it was.
  auto unchanged = ZolOps(BaseEnv("127.0.0.1:1"), {"--consul=", "--token=", "env"});
  ASSERT_EQ(unchanged.exit_code, 0);
  EXPECT_NE(unchanged.out.find("  CONSUL_HTTP_ADDR = 127.0.0.1:1\n"), std::string::npos) << unchanged.out;
}

TEST_F(ZolOpsCli, ConsulGuard) {
  ztest::ConsulTestServer consul(zolopstest::Fixture());
  auto env = [&](std::vector<std::string> more) {
    auto e = BaseEnv(consul.address());
    e.insert(e.end(), more.begin(), more.end());
    return e;
  };
  struct Row {
    std::string what;
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::string out;
  } rows[] = {
      {"wrong token", env({"CONSUL_TOKEN=wrong"}), {"services"},
       "Consul authorization failed for 127.0.0.1\n"
       "Specify the token via the CONSUL_TOKEN environment variable, --token, or --token-file\n"},
      {"token option wins", env({"CONSUL_TOKEN=wrong"}), {"--token", zolopstest::kToken, "services"},
       "consul\nhttpd\nrabbitmq\n"},
      {"unreachable", env({"CONSUL_HTTP_ADDR=127.0.0.1:1"}), {"tasks"}, "Consul not reachable at 127.0.0.1:1\n"},
      {"no token", env({"CONSUL_TOKEN="}), {"info"},
       "Unable to access Consul: client token unavailable\n"
       "Specify the token via the CONSUL_TOKEN environment variable, --token, or --token-file\n"},
  };
  for (const auto& r : rows) {
    auto res = ZolOps(r.env, r.args);
    EXPECT_EQ(res.exit_code, r.out.starts_with("consul\n") ? 0 : 1) << r.what << "\n" << res.err;
    EXPECT_EQ(res.out, r.out) << r.what;
  }

  // Every command that reads Consul or the broker asks the guard first;
  // env works without Consul.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"alerts"}, {"alerts", "--last", "3"}, {"datamarts"}, {"info"}, {"logs"},
        {"metrics"}, {"notifications"}, {"notify", "x"}, {"services"}, {"tasks"}}) {
    auto res = ZolOps(env({"CONSUL_HTTP_ADDR=127.0.0.1:1"}), args);
    EXPECT_EQ(res.exit_code, 1) << joined(args);
    EXPECT_EQ(res.out, "Consul not reachable at 127.0.0.1:1\n") << joined(args);
  }
  auto envCmd = ZolOps(env({"CONSUL_HTTP_ADDR=127.0.0.1:1"}), {"env"});
  EXPECT_EQ(envCmd.exit_code, 0);
  EXPECT_NE(envCmd.out.find("  Consul node name          : Node name uavailable\n"), std::string::npos) << envCmd.out;
}

}  // namespace
