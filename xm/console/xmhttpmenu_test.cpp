#include "xm/console/xmhttpmenu.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/test_support.h"
#include "xm/console/xmcright.h"
#include "xm/console/xmhttp_testenv.h"
#include "xm/console/xmhttphelp.h"
#include "xm/model/xmtables.h"
#include "xm/options/xmoptions.h"

namespace xm {
namespace {

using testenv::count;

using ::testing::HasSubstr;
using ::testing::Not;


// A page writer's output for the bench's usual request.
template <typename Write>
std::string pageOf(testenv::ConsoleBench& b, Write write) {
  ConsoleRequest r = b.request("GET", "/ui menu");
  ConsoleReply reply;
  std::string out;
  PageCtx c{b.s, r, reply, b.m, out};
  write(c);
  return out;
}

class ConsoleMenu : public ::testing::Test {
 protected:
  void SetUp() override { registerOptions(); }
  void TearDown() override {
    registerOptions();
    VERDATE.clear();
  }
};

TEST_F(ConsoleMenu, MenuHelpAndAboutGolden) {
  testenv::ConsoleBench b;
  VERDATE = "2026-03-01 10:00:00Z";
  std::string all = "=== menu\n" + pageOf(b, [](PageCtx& c) { writeMenu(c, "agenthost", 4242); });
  for (std::string path : {"/ui help", "/ui about"}) {
    auto r = b.get(path);
    all += "=== " + path + " (" + std::to_string(r.status) + ")\n" + r.body;
  }
  ztest::ExpectGolden(all, "xm/console/testdata/menu_help_about.golden");
}

TEST_F(ConsoleMenu, EveryWayInReachesTheMenuOfThisProcess) {
  testenv::ConsoleBench b;
  const std::string stop = "sudo kill -usr1 " + std::to_string(::getpid());
  for (std::string path : {"/", "/ui", "/ui menu", "/ui menu extra"}) {
    auto r = b.get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_THAT(r.body, HasSubstr("<h3>Server Control Query Debug Interface</h3>")) << path;
    EXPECT_THAT(r.body, HasSubstr(stop)) << path;
  }
}

TEST_F(ConsoleMenu, ChangesArePostedButtonsAndShowsOnlyLinks) {
  testenv::ConsoleBench b;
  std::string menu = b.get("/ui menu").body;
  // Every command that changes something is a form posting the token, never
  // a link a page elsewhere could have a browser follow.
  for (std::string action : {"debug%20on", "debug%20off", "quiesceall", "shutdown", "shutdown%20force", "restart",
                             "stop"}) {
    EXPECT_THAT(menu, HasSubstr("<form method=POST action=\"/ui%20" + action +
                                "\" style=\"display:inline;margin:0\"><input type=hidden name=\"token\" value=\"" +
                                b.s.token + "\">"))
        << action;
    EXPECT_THAT(menu, Not(HasSubstr("href=\"/ui%20" + action + "\""))) << action;
  }
  for (std::string page : {"about", "help", "version", "versions", "info", "options", "display", "list%20index",
                           "list%20activity", "meminfo", "usage", "limits", "dprocesses", "env", "dstate", "log",
                           "validate", "dump", "kill", "enable", "disable", "quiesce", "edit", "add"})
    EXPECT_EQ(count(menu, "<a href=\"/ui%20" + page + "\">"), 1u) << page;
  EXPECT_EQ(menu.find("http://"), std::string::npos) << "links are relative, so any name of the host works";
}

TEST_F(ConsoleMenu, TransientTasksOffDisablesTheAddItem) {
  testenv::ConsoleBench b;
  u.Xtransienttasks = false;
  u.name = "<i>agent</i>";
  std::string menu = b.get("/ui menu").body;
  EXPECT_THAT(menu, HasSubstr("<li>add task <b>DISABLED</b> "));
  EXPECT_THAT(menu, HasSubstr("Use startup option -Xtransienttasks=true to allow transient tasks.</li>"));
  EXPECT_THAT(menu, Not(HasSubstr("/ui%20add")));
  EXPECT_THAT(menu, Not(HasSubstr("<i>agent")));
  EXPECT_THAT(menu, HasSubstr("server named &lt;i&gt;agent&lt;/i&gt; on system"));
  // The add command falls back to the menu.
  EXPECT_THAT(b.get("/ui add").body, HasSubstr("<h3>Server Control Query Debug Interface</h3>"));
}

TEST_F(ConsoleMenu, HelpListsEachShownOptionOnce) {
  testenv::ConsoleBench b;
  std::string help = b.get("/ui help").body;
  const std::vector<std::string> shown = {"base",  "config",   "debug",       "f",           "force",     "h",
                                          "help",  "level",    "list",        "local",       "log",       "loquacity",
                                          "maxexecfreq", "maxuilog", "minexecfreq", "name", "path", "period",
                                          "port",  "pretty",   "quiet",       "role",        "servtype",  "spoolpath",
                                          "tasks", "ui",       "uionrequest", "v",           "verbose",   "version"};
  EXPECT_EQ(count(help, "<p><li><b>-"), shown.size());
  std::size_t last = 0;
  for (const std::string& name : shown) {
    auto at = help.find("<p><li><b>-" + name + "</b> ");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name << " in name order";
    last = at;
  }
  EXPECT_THAT(help, Not(HasSubstr("<b>-X")));
  EXPECT_THAT(help, HasSubstr("<p><li><b>-port</b> int (default 7081) <br><ul><li>Port used for admin control."
                              "</li></ul><br></li>"));
  EXPECT_THAT(help, HasSubstr("<b>-maxexecfreq</b> duration (default 120h0m0s) <br>"));
  EXPECT_THAT(help, HasSubstr("<b>-tasks</b> string (default ) <br>"));
  EXPECT_THAT(help, HasSubstr("</li></ul><br></li>\n</ul>\n\t<p><hr><p>"));
  EXPECT_THAT(help, Not(HasSubstr("(set ")));
}

TEST_F(ConsoleMenu, VerboseHelpShowsCurrentValuesMasked) {
  testenv::ConsoleBench b;
  u.verbose = true;
  u.port = 8080;
  u.base = "amqp://ops:s3cret@broker/<x>";
  std::string help = b.get("/ui help").body;
  EXPECT_THAT(help, HasSubstr("<b>-port</b> int (set 8080) (default 7081) <br>"));
  EXPECT_THAT(help, HasSubstr("<b>-verbose</b> bool (set true) (default false) <br>"));
  EXPECT_THAT(help, HasSubstr("(set amqp://ops:********@broker/&lt;x&gt;) (default config)"));
  EXPECT_THAT(help, Not(HasSubstr("s3cret")));
}

TEST(ConsoleHelpLine, FourForms) {
  core::FlagSet set("t");
  std::int64_t n = 0, hidden = 0;
  std::string s;
  set.IntVar(&n, "count", -1, "How many <items>.");
  set.StringVar(&s, "word", "a&b", "A word.");
  set.IntVar(&hidden, "Xhidden", 1, "Never shown.");
  n = 3;
  s = "now";
  struct Case {
    std::string name;
    bool verbose;
    std::string line;
  };
  const Case cases[] = {
      {"count", false, "<p><li><b>-count</b> int No default value <br><ul><li>How many &lt;items&gt;.</li></ul><br></li>"},
      {"count", true,
       "<p><li><b>-count</b> int (set 3) No default value <br><ul><li>How many &lt;items&gt;.</li></ul><br></li>"},
      {"word", false, "<p><li><b>-word</b> string (default a&amp;b) <br><ul><li>A word.</li></ul><br></li>"},
      {"word", true, "<p><li><b>-word</b> string (set now) (default a&amp;b) <br><ul><li>A word.</li></ul><br></li>"},
      {"Xhidden", true, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    HttpHelpFlag(*set.Lookup(c.name), c.verbose, out);
    EXPECT_EQ(out, c.line) << c.name << " " << c.verbose;
  }
}

}  // namespace
}  // namespace xm

namespace xm {
namespace {

TEST(ConsoleAgentPages, RequestWordsAndTaskTextsNeverBecomeMarkup) {
  testenv::ConsoleBench b;
  b.fabricate();
  b.m.definitionLocation = "File:/tmp/<script>.json";
  b.m.CommonHostName = "<script>";
  for (std::string page : {"", "menu", "help", "about", "info", "meminfo", "usage", "limits", "options"}) {
    for (std::string extra : {"", " <script>alert(1)</script>", " a b c"}) {
      if (page.empty() && !extra.empty()) continue;  // an unknown command, not one of these pages
      std::string path = "/ui " + page + extra;
      auto r = b.get(path);
      EXPECT_EQ(r.status, 200) << path;
      EXPECT_EQ(r.body.find("<script"), std::string::npos) << path;
      EXPECT_THAT(r.body, ::testing::EndsWith("</form></body></html>\n")) << path;
    }
  }
}

}  // namespace
}  // namespace xm
