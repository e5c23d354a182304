#include "xm/cli/xmentry.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_support.h"
#include "xm/xm_testenv.h"
#include "xm/options/xmoptions.h"

namespace xm {
namespace {

class OptionChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Unset("KIV_CFGFILE");
    registerOptions();
    testenv::takeLog();
  }
  void TearDown() override {
    registerOptions();
    testenv::takeLog();
  }
  int check(const std::vector<std::string>& args) {
    std::ostringstream out;
    int rc = readCommandLine(args, out);
    EXPECT_EQ(rc, -1) << out.str();
    return checkOptions(out);
  }
  ztest::EnvGuard env_;
};

TEST_F(OptionChecks, BaseIsTrimmedOfSlashesAndNamesStayInsideTheirTree) {
  const struct {
    std::string base;
    const char* want;
  } trimmed[] = {{"/config/", "config"}, {"//a/b//", "a/b"}, {"config", "config"}};
  for (const auto& c : trimmed) {
    EXPECT_EQ(check({"bogus", "-base", c.base}), -1) << c.base;
    EXPECT_EQ(u.base, c.want);
  }
  const struct {
    std::vector<std::string> args;
    const char* log;
  } refused[] = {
      {{"bogus", "-base", "/"}, "Option -base is not valid: invalid Consul base \"/\": empty"},
      {{"bogus", "-base", "a/../b"}, "Option -base is not valid: invalid Consul base \"a/../b\""},
      {{"bogus", "-base", "a//b"}, "Option -base is not valid: invalid Consul base \"a//b\""},
      {{"bogus", "-name", "../x"}, "Option -name is not valid: invalid name \"../x\""},
      {{"bogus", "-name", ".."}, "Option -name is not valid: invalid name \"..\""},
  };
  for (const auto& c : refused) {
    registerOptions();
    EXPECT_EQ(check(c.args), 3) << c.args[2];
    EXPECT_NE(testenv::takeLog().find(c.log), std::string::npos) << c.args[2];
  }
}

}  // namespace
}  // namespace xm
