/*
 * Runs the tool pages against shell scripts that stand in for the suite's programs, so the results
 * don't depend on what is installed. One test compares a whole series of pages with a golden file
 * after replacing the text that varies by machine; the other uses an empty program directory to
 * see the messages for missing programs.
 */
#include "xm/console/xmhttptools.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/service/version.h"
#include "testing/test_support.h"
#include "xm/console/xmhttp_testenv.h"
#include "xm/log/xmlogr.h"
#include "xm/model/xmtables.h"
#include "xm/options/xmoptions.h"

namespace xm {
namespace {

using testenv::pages;

using ::testing::HasSubstr;

// A program directory with two of the suite's programs faked.
struct Tools {
  ztest::TempDir bin{"constools"};
  Tools() {
    // Help goes to both output streams and ends with status 2, so the help page is tried on a
    // program that reports failure.
    bin.WriteFile("zol-event-pub",
                  "#!/bin/sh\ncase \"$1\" in\n"
                  "-version) printf 'Command    - zol-event-pub\\nVersion    - 1.2 <beta>\\n';;\n"
                  "-h) printf 'Usage of zol-event-pub:\\n\\t-exchange string\\n'; echo 'a note & more' >&2; exit 2;;\n"
                  "esac\n",
                  0755);
    bin.WriteFile("kiv-outlog", "#!/bin/sh\necho \"kiv-outlog $1\"; echo dropped >&2; exit 3\n", 0755);
    bin.WriteFile("zol-ops", "#!/bin/sh\nprintf 'INFO  check   one\\nERROR bad <x>\\n'; echo \"args: $*\" >&2\n",
                  0755);
    // Points the program directory at the fakes; a test must hold a SavedGlobals before it makes a
    // Tools, as this changes a global.
    u.path = bin.path();
  }
};

TEST(ToolPages, Golden) {
  testenv::SavedGlobals saved;
  Tools tools;
  VERDATE = "2026-03-01 10:00:00Z";
  serverHost = "agenthost";
  testenv::ConsoleBench b;
  b.m.XmPgmVer = "1.3.104";
  UiLogBuffer log;
  log.append("INFO  three   blanks\nERROR <b>x</b> & WARN\n");
  b.m.msgLog = &log;
  std::string all = pages(b, {"/ui versions", "/ui cmdhelp zol-event-pub", "/ui cmdhelp nosuch", "/ui cmdhelp",
                              "/ui validate", "/ui version", "/ui log", "/ui dump"});
  auto stop = b.post("/ui stop");
  EXPECT_TRUE(stop.afterSent) << "the console stops once the page has gone out";
  all += "=== POST /ui stop (" + std::to_string(stop.status) + ")\n" + stop.body;
  // The toolchain, the process id and the temporary directory differ from run to run, so fixed
  // words take their place before the comparison.
  all = testenv::replaced(all, service::Toolchain(), "TOOLCHAIN");
  all = testenv::replaced(all, "kill -usr1 " + std::to_string(::getpid()), "kill -usr1 PID");
  all = testenv::replaced(all, tools.bin.path(), "BIN");
  ztest::ExpectGolden(all, "xm/console/testdata/tool_pages.golden");
  EXPECT_THAT(all, HasSubstr("Command:zol-peek version not available."));
  EXPECT_THAT(all, HasSubstr("kiv-outlog -version<br>")) << "a failing program's output is shown";
  EXPECT_THAT(all, HasSubstr("Command:nosuch help not available."));
  // Blanks are replaced in pairs: the three between the words give one pair of entities and one
  // plain blank.
  EXPECT_THAT(all, HasSubstr("INFO</b>&nbsp&nbspthree&nbsp&nbsp blanks"));
  // A bench with no message log attached must still give a page, with an empty log area.
  testenv::ConsoleBench none;
  EXPECT_THAT(none.get("/ui log").body, HasSubstr("monospace;\"></kbd>"));
}

TEST(ToolPages, AMissingProgramIsReportedSo) {
  testenv::SavedGlobals saved;
  ztest::TempDir bin("constools");
  u.path = bin.path();
  testenv::ConsoleBench b;
  EXPECT_THAT(b.get("/ui validate").body, HasSubstr("Command:zol-ops output not available."));
  EXPECT_THAT(b.get("/ui cmdhelp zol-ops").body, HasSubstr("Command:zol-ops help not available."));
}

}  // namespace
}  // namespace xm
