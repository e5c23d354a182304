// The WARN and ERROR words of the report in colour on a terminal, padded
// without colour when the output is no terminal or the terminal is dumb,
// and plain with the colour switch off.
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/zol_ops_validate/zol_ops_validate_testenv.h"

namespace {

using validatetest::Deployment;

TEST(ZolOpsValidateTerminal, ColourOfTheLevelWords) {
  ASSERT_TRUE(std::filesystem::exists(ztest::BinPath("zol-ops")));
  Deployment d;
  // One warning and one error from the Consul services test.
  d.consul().SetCheckStatus("ops2.example.com", "serfHealth", "warning");
  d.consul().SetNodeMaintenance("ops1.example.com", true);
  const std::vector<std::string> args{"validate", "--tags", "consul"};
  const std::string warn = "serfHealth on ops2.example.com status is WARNING\n";
  const std::string error = "_node_maintenance on ops1.example.com status is CRITICAL\n";

  auto coloured = d.RunOnTerminal(args);
  EXPECT_EQ(coloured.exit_code, 2);
  EXPECT_NE(coloured.out.find("\n  \x1b[33mWARN \x1b[0m " + warn + "  \x1b[31mERROR\x1b[0m " + error),
            std::string::npos)
      << coloured.out;

  auto dumb = d.RunOnTerminal(args, {"TERM=dumb"});
  EXPECT_NE(dumb.out.find("\n  WARN  " + warn + "  ERROR " + error), std::string::npos) << dumb.out;

  auto off = d.RunOnTerminal({"--colors-enabled=false", "validate", "--tags", "consul"});
  EXPECT_NE(off.out.find("\n  WARN " + warn + "  ERROR " + error), std::string::npos) << off.out;
  auto offByEnv = d.RunOnTerminal(args, {"ZOL_CLI_COLOR=FALSE"});
  EXPECT_EQ(d.Normalize(offByEnv.out), d.Normalize(off.out));

  auto piped = d.Run(args);
  EXPECT_EQ(piped.exit_code, 2);
  EXPECT_NE(piped.out.find("\n  WARN  " + warn + "  ERROR " + error), std::string::npos) << piped.out;
  for (const auto& out : {dumb.out, off.out, piped.out}) EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

}  // namespace
