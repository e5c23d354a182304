#include "xm/console/xmhttpheap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/core/file.h"
#include "testing/test_support.h"
#include "xm/console/xmhttp_testenv.h"
#include "xm/options/xmoptions.h"

namespace xm {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(HeapDump, OnlyANewFileOfItsDirectory) {
  testenv::SavedGlobals saved;
  ztest::TempDir dir("consheap");
  u.spoolpath = dir.Join("spool");
  ::mkdir(u.spoolpath.c_str(), 0755);
  dir.WriteFile("victim", "keep");
  // Links planted under the names a request could give.
  ASSERT_EQ(::symlink(dir.Join("victim").c_str(), (u.spoolpath + "/heap").c_str()), 0);
  testenv::ConsoleBench b;
  mode_t old = ::umask(0);
  auto r = b.post("/dumpheap", {{"filename", "heap"}});
  ::umask(old);
  EXPECT_EQ(r.status, 200);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.body, m, std::regex("<p>Heap dumped to file: ([^\n]+)\n"))) << r.body;
  std::string file = m[1];
  char real[PATH_MAX];
  ASSERT_NE(::realpath(u.spoolpath.c_str(), real), nullptr);
  EXPECT_THAT(file, StartsWith(std::string(real) + "/heap-20260304T050607Z-"));
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto dumped = core::ReadWholeFile(file);
  ASSERT_TRUE(dumped);
  EXPECT_THAT(*dumped, HasSubstr("<malloc"));
  EXPECT_EQ(dir.ReadFile("victim").value_or(""), "keep");

  struct Bad {
    std::string name, why;
  };
  const Bad bad[] = {
      {"", "no file name given"},
      {"../victim", "no path"},
      {dir.Join("victim"), "no path"},
      {"..", "no path"},
      {"a b", "no path"},
      {"<b>x", "no path"},
  };
  for (const Bad& c : bad) {
    auto page = b.post("/dumpheap", {{"filename", c.name}});
    EXPECT_EQ(page.status, 400) << c.name;
    EXPECT_THAT(page.body, HasSubstr("<p><b>Error:</b> Heap dump failed to dump to file: ")) << c.name;
    EXPECT_THAT(page.body, HasSubstr(c.why)) << c.name;
    EXPECT_THAT(page.body, Not(HasSubstr("<b>x"))) << c.name;
  }
  EXPECT_EQ(dir.ReadFile("victim").value_or(""), "keep");
  EXPECT_FALSE(b.post("/dumpheap").status == 200) << "no field is no name";

  // A directory that does not exist, and none set at all.
  auto missing = writeHeapDump(dir.Join("nodir"), "heap", testenv::consoleNow());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), HasSubstr("no such file or directory"));
  EXPECT_EQ(writeHeapDump("", "heap", testenv::consoleNow()).error().text(),
            "neither a spool nor a log directory is set");
  // Two dumps in the same second get two files.
  auto one = writeHeapDump(u.spoolpath, "twice", testenv::consoleNow());
  auto two = writeHeapDump(u.spoolpath, "twice", testenv::consoleNow());
  ASSERT_TRUE(one && two);
  EXPECT_NE(*one, *two);
}

TEST(HeapDump, TheFormPostsTheToken) {
  testenv::ConsoleBench b;
  auto page = b.get("/ui dump").body;
  EXPECT_THAT(page, HasSubstr("<form action=\"/dumpheap\" method=POST><input type=hidden name=\"token\" value=\"" +
                              b.s.token + "\">"));
}

}  // namespace
}  // namespace xm
