/*
 * Checks the text dump of a manager record and the page that wraps it, on test benches filled with
 * made-up tasks. The first test looks for fragments of the dump and then for their escaped form in
 * the page; the second counts elements on both sides of the limit of thirty.
 */
#include "xm/console/xmhttpstate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "xm/console/xmhttp_testenv.h"

namespace xm {
namespace {

using testenv::count;

using ::testing::HasSubstr;
using ::testing::StartsWith;


TEST(ConsoleState, DumpsTheManagerFieldByField) {
  testenv::ConsoleBench b;
  b.fabricate();
  b.m.xmTaskNames.at("idle")->Description = "</textarea><script>";
  std::string dump = dumpManager(b.m);
  EXPECT_THAT(dump, StartsWith("Struct xmInfo contents:\n  Kind: ptr\n  Name: Txmanager\n"
                               "  Variable: TxmSysUsage Offset: 0\n    Size: "));
  EXPECT_THAT(dump, HasSubstr("  Variable: ManagerName Offset: "));
  EXPECT_THAT(dump, HasSubstr("    Kind: string\n    Value: \n    XML Tag: ManagerName\n    JSON Tag: managerName\n"));
  EXPECT_THAT(dump, HasSubstr("    XML Tag: -\n    JSON Tag: -\n"));
  EXPECT_THAT(dump, HasSubstr("JSON Tag: description,omitempty\n"));
  EXPECT_THAT(dump, HasSubstr("Kind: map\n    Value: <map[string]*TaskInfo Value>\n"));
  // The sleeper's payload: its first 30 bytes, then the mark.
  auto out = dump.find("Variable: lastCmdOut", dump.find("Value: sleeper\n"));
  ASSERT_NE(out, std::string::npos);
  auto end = dump.find("Variable: lastCmdErr", out);
  std::string bytes = dump.substr(out, end - out);
  // The payload starts with a run of the letter p, byte value 112, so thirty such lines mean
  // thirty bytes were dumped.
  EXPECT_EQ(count(bytes, "Value: 112\n"), 30u);
  EXPECT_THAT(bytes, HasSubstr(",\n            . . .\n"));

  auto page = b.get("/ui dstate").body;
  EXPECT_THAT(page, HasSubstr("&lt;/textarea&gt;&lt;script&gt;"));
  // The description planted above must not close the text area early: the one real closing tag is
  // the page's own.
  EXPECT_EQ(count(page, "</textarea>"), 1u);
}

TEST(ConsoleState, ListsStopAtThirtyElements) {
  for (int tasks : {29, 30, 31}) {
    testenv::ConsoleBench b;
    for (int i = 0; i < tasks; ++i) b.addTask("t" + std::to_string(i), "Stopped");
    std::string dump = dumpManager(b.m);
    EXPECT_EQ(count(dump, "Name: TaskInfo\n"), static_cast<std::size_t>(std::min(tasks, 30))) << tasks;
    EXPECT_EQ(count(dump, "Value: t29\n"), tasks >= 30 ? 1u : 0u) << tasks;
    EXPECT_EQ(count(dump, "Value: t30\n"), 0u) << tasks;
    // The mark follows the thirtieth element even when nothing comes after it, so 30 tasks show it
    // and 29 do not.
    EXPECT_EQ(count(dump, "      . . .\n") > 0, tasks >= 30) << tasks;
  }
}

}  // namespace
}  // namespace xm
