#include "xm/console/xmhttpopts.h"

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/test_support.h"
#include "xm/console/xmhttp_testenv.h"
#include "xm/options/xmoptions.h"

namespace xm {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ConsoleOptions : public ::testing::Test {
 protected:
  void SetUp() override { registerOptions(); }
  void TearDown() override { registerOptions(); }

  // Parses the arguments as start-up does and records the names given.
  static void startWith(const std::vector<std::string>& args) {
    ASSERT_TRUE(flgs().Parse(args));
    flgs().Visit([](const core::Flag& f) { optSet.insert(f.name); });
  }

  // The cells of the option's row: value, set on the command line, allowed
  // in the configuration file.
  static std::vector<std::string> rowOf(const std::string& page, const std::string& name) {
    std::smatch m;
    std::regex row("<tr><td>" + name + "</td><td>([^<]*)</td><td>([a-z]+)</td><td>([a-z]+)</td><td>");
    if (!std::regex_search(page, m, row)) return {};
    return {m[1].str(), m[2].str(), m[3].str()};
  }
};

TEST_F(ConsoleOptions, DefaultsGolden) {
  testenv::ConsoleBench b;
  ztest::ExpectGolden(b.get("/ui options").body, "xm/console/testdata/options_page.golden");
}

TEST_F(ConsoleOptions, ValuesAndWhereTheyCameFrom) {
  startWith({"-f", "-minexecfreq", "7.3s", "-maxexecfreq", "72h", "-port", "8081", "-Xtsfuzz", "12.5", "-name",
             "<b>agent</b>", "-tasks", "amqp://ops:s3cret@broker/tasks"});
  u.debug = true;  // the console's debug switch, after start
  testenv::ConsoleBench b;
  std::string page = b.get("/ui options").body;
  struct Case {
    std::string name;
    std::vector<std::string> cells;
  };
  const Case cases[] = {
      {"f", {"true", "true", "false"}},
      {"force", {"true", "false", "true"}},
      {"minexecfreq", {"7.3s", "true", "true"}},
      {"maxexecfreq", {"72h0m0s", "true", "true"}},
      {"port", {"8081", "true", "true"}},
      {"Xtsfuzz", {"12.5", "true", "true"}},
      {"name", {"&lt;b&gt;agent&lt;/b&gt;", "true", "true"}},
      {"tasks", {"amqp://ops:********@broker/tasks", "true", "true"}},
      {"debug", {"true", "false", "true"}},
      {"Xotasks", {"", "false", "false"}},
      {"spoolpath", {"", "false", "true"}},
      {"maxuilog", {"5000", "false", "false"}},
      {"v", {"false", "false", "false"}},
      {"uionrequest", {"true", "false", "true"}},
  };
  for (const Case& c : cases) EXPECT_EQ(rowOf(page, c.name), c.cells) << c.name;
  EXPECT_THAT(page, Not(HasSubstr("s3cret")));
  EXPECT_THAT(page, Not(HasSubstr("<b>agent")));
  for (std::string hidden : {"Xmaxtasks", "Xnowait", "Xh", "Xhelp"})
    EXPECT_THAT(page, Not(HasSubstr("<tr><td>" + hidden + "</td>"))) << hidden;
}

}  // namespace
}  // namespace xm
