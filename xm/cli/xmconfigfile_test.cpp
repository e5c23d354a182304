/*
 * Checks how the configuration file is found, read and merged with the command line, using files
 * in a temporary directory. run parses the words with readCommandLine and then applies the file,
 * in the order the merge depends on. A test that runs more than once calls registerOptions in
 * between, so that options recorded by one run do not block the file's values in the next.
 */
#include "xm/cli/xmconfigfile.h"

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/test_support.h"
#include "xm/cli/xmentry.h"
#include "xm/options/xmoptions.h"

namespace xm {
namespace {

// A fresh option set per test, the command line read as Main reads it, and
// the working directory and KIV_CFGFILE under the test's control.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before registerOptions puts the default back, so that TearDown can restore the value
    // other tests rely on.
    savedMaxUiLog_ = u.maxuilog;
    savedCwd_ = std::filesystem::current_path();
    // The search looks in the working directory, so it is moved to the test's own.
    std::filesystem::current_path(dir_.path());
    env_.Unset("KIV_CFGFILE");
    registerOptions();
  }
  void TearDown() override {
    // Has to come before dir_ is destroyed, or the process would be left in a removed directory.
    std::filesystem::current_path(savedCwd_);
    registerOptions();
    u.maxuilog = savedMaxUiLog_;
    cfgfile.clear();
  }
  // Parses the command line and applies the file; the exit code of the file
  // step (0 or 3).
  int run(const std::vector<std::string>& args) {
    // A stream of its own, so that out_ holds only what the file step prints.
    std::ostringstream cmd;
    // -1 means carry on; any other value would mean that help, version or a parse error had ended
    // the run.
    EXPECT_EQ(readCommandLine(args, cmd), -1) << cmd.str();
    return applyConfigFile(out_, optSet.contains("debug") && u.debug.load());
  }
  ztest::TempDir dir_;
  ztest::EnvGuard env_;
  std::ostringstream out_;
  std::filesystem::path savedCwd_;
  std::int64_t savedMaxUiLog_ = 0;
};

TEST_F(ConfigFile, AppliedUnderCommandLine) {
  dir_.WriteFile("zol-ops-agent.conf",
                 "port = abc\nperiod=30\nname: fromfile\nrole=etl\nmaxuilog=10\nXotasks=x.json\nforce=false\n"
                 "Xtsfuzz=12.5\nminexecfreq=7.3s\nui=TRUE\nlevel=3\nunknown=1\n");
  // readCommandLine does not check the sub-command's name, so any word without a dash will do.
  ASSERT_EQ(run({"bogus", "-period", "40", "-f"}), 0) << out_.str();
  EXPECT_EQ(cfgfile, "zol-ops-agent.conf");
  EXPECT_EQ(u.port, 7081);      // a value of the wrong form is ignored
  EXPECT_EQ(u.period, 40);      // the command line wins
  EXPECT_EQ(u.name, "fromfile");
  EXPECT_EQ(u.role, "etl");     // upper-cased later by the checks
  EXPECT_EQ(u.maxuilog, 5000);  // not a file option
  EXPECT_EQ(u.Xotasks, "");
  EXPECT_FALSE(u.force);        // -f is recorded as "f", so the file's force wins
  EXPECT_EQ(u.Xtsfuzz, 12.5);
  EXPECT_EQ(u.minexecfreq, std::chrono::milliseconds(7300));
  EXPECT_TRUE(u.ui);
  EXPECT_EQ(u.level, 3);
  EXPECT_EQ(out_.str(), "");

  registerOptions();
  // Given by its long name the option is recorded as "force", and the file's force=false is
  // skipped.
  ASSERT_EQ(run({"bogus", "-force"}), 0);
  EXPECT_TRUE(u.force);
}

TEST_F(ConfigFile, DebugInTheFileOverridesLoquacityAndQuiet) {
  dir_.WriteFile("zol-ops-agent.conf", "debug=true\nloquacity=2\nquiet=true\n");
  ASSERT_EQ(run({"bogus", "-loquacity", "4"}), 0);
  EXPECT_TRUE(u.debug.load());
  EXPECT_EQ(u.loquacity, 9);
  EXPECT_FALSE(u.quiet);
  // No "Config file used" line comes first, because that one is printed only for -debug on the
  // command line.
  EXPECT_EQ(out_.str(),
            "Config file: zol-ops-agent.conf\n  Entries read: 3\n  Keys:\n"
            "    [0] key: debug value: true\n    [1] key: loquacity value: 2\n    [2] key: quiet value: true\n");

  registerOptions();
  dir_.WriteFile("zol-ops-agent.conf", "loquacity=2\nquiet=true\n");
  ASSERT_EQ(run({"bogus", "-loquacity", "4"}), 0);
  EXPECT_EQ(u.loquacity, 4);
  EXPECT_TRUE(u.quiet);
}

TEST_F(ConfigFile, SearchOrder) {
  dir_.WriteFile("zol-ops-agent.conf", "name=cwd\n");
  dir_.WriteFile("env/zol-ops-agent.conf", "name=env\n");
  std::string alt = dir_.WriteFile("alt.conf", "name=alt\n");

  ASSERT_EQ(run({"bogus"}), 0);
  EXPECT_EQ(u.name, "cwd");

  registerOptions();
  env_.Set("KIV_CFGFILE", dir_.Join("env/"));
  ASSERT_EQ(run({"bogus", "-debug"}), 0);
  EXPECT_EQ(u.name, "env");
  EXPECT_EQ(cfgfile, dir_.Join("env/zol-ops-agent.conf"));
  EXPECT_EQ(out_.str().substr(0, out_.str().find('\n')), "Config file used: " + dir_.Join("env/zol-ops-agent.conf"));

  registerOptions();
  // The file in the working directory and KIV_CFGFILE are both still in place, so this shows
  // -config winning over the two.
  ASSERT_EQ(run({"bogus", "-config", alt}), 0);
  EXPECT_EQ(u.name, "alt");
}

TEST_F(ConfigFile, Refused) {
  // A good file stays in the working directory throughout, so each failure also shows that there
  // is no fallback to it.
  dir_.WriteFile("zol-ops-agent.conf", "name=cwd\n");
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::vector<std::string> args;
    std::string want;
  };
  std::string empty = dir_.Join("empty");
  std::filesystem::create_directory(empty);
  dir_.WriteFile("bad.conf", "a=1\n1key=v\n");
  // One byte more than the cap of 1 << 20 = 1048576.
  dir_.WriteFile("huge.conf", std::string((1 << 20) + 1, '#'));
  // /dev/zero has no end, so it must be refused for its type before any size limit could help. The
  // malformed case ends in two line ends because the error text brings one of its own.
  const Case cases[] = {
      {"-config naming a device", [] {}, {"bogus", "-config", "/dev/zero"},
       "Invalid zol-ops-agent config file: /dev/zero Error: read /dev/zero: not a regular file\n"},
      {"-config naming a file beyond the cap", [] {}, {"bogus", "-config", "huge.conf"},
       "Invalid zol-ops-agent config file: huge.conf Error: read huge.conf: larger than 1048576 bytes\n"},
      {"KIV_CFGFILE without the file", [&] { env_.Set("KIV_CFGFILE", empty); }, {"bogus"},
       "Invalid zol-ops-agent config file: " + empty + "/zol-ops-agent.conf Error: open " + empty +
           "/zol-ops-agent.conf: no such file or directory\n"},
      {"-config naming a directory", [] {}, {"bogus", "-config", empty},
       "Invalid zol-ops-agent config file: " + empty + " Error: read " + empty + ": is a directory\n"},
      {"malformed statement", [] {}, {"bogus", "-config", "bad.conf"},
       "Invalid zol-ops-agent config file: bad.conf Error: Invalid property file statement:1key=v\n\n"},
  };
  for (const auto& c : cases) {
    // Forgets the -config of the previous case, which would otherwise still choose the file.
    registerOptions();
    env_.Unset("KIV_CFGFILE");
    out_.str("");
    c.setup();
    EXPECT_EQ(run(c.args), 3) << c.name;
    EXPECT_EQ(out_.str(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace xm
