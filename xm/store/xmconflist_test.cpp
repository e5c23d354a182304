#include "xm/store/xmconflist.h"

#include <regex>

#include <gtest/gtest.h>

#include "testing/test_support.h"
#include "xm/store/xmtasklist_testenv.h"
#include "xm/options/xmoptions.h"
#include "xm/store/xmpropfile.h"

namespace xm {
namespace {

// The text with its "# Created: " line replaced by a fixed one, after that
// line has been checked for its layout.
std::string withFixedCreated(const std::string& text) {
  static const std::regex created(
      R"(\n# Created: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? [+-]\d{4} [A-Za-z0-9+-]+\n)");
  std::smatch mt;
  EXPECT_TRUE(std::regex_search(text, mt, created)) << text;
  if (mt.empty()) return text;
  return mt.prefix().str() + "\n# Created: <time>\n" + mt.suffix().str();
}

class ConfTest : public ::testing::Test {
 protected:
  testenv::OptionsGuard guard_;
  ztest::TempDir dir_;
};

TEST_F(ConfTest, TwoTaskListIsByteExactAndReadsBack) {
  u.name = "ops-agent";
  u.servtype = "cluster";
  u.role = "NUVA";
  auto m = testenv::twoTaskList();
  std::string text = MarshalConf(*m, "tasks.conf");
  ztest::ExpectGolden(withFixedCreated(text), "xm/testdata/tasklist.conf");

  std::string file = dir_.WriteFile("tasks.conf", text);
  Txmanager back;
  CountResult r = UnmarshalConf(back, file);
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_EQ(r.count, static_cast<std::int64_t>(text.size()));
  EXPECT_EQ(testenv::taskLines(back), testenv::taskLines(*m));
  EXPECT_EQ(back.CommonHostName, "testhost");
  EXPECT_EQ(back.InitImportCount, 2);
  EXPECT_EQ(back.Port, 7081);
  EXPECT_EQ(back.Ver, "1");
  EXPECT_EQ(back.xmTaskNames.size(), 2u);
  ASSERT_TRUE(back.tasksConfig);
}

TEST_F(ConfTest, EmptyListHasOnlyItsHeader) {
  Txmanager m;
  std::string text = MarshalConf(m, "x.conf");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 14);
}

TEST_F(ConfTest, ValuesWithSpecialCharactersRoundTrip) {
  const char* values[] = {
      "a=b",          "key:value",       "word: more words", "run # not a comment", "x!y",
      "  lead",       "trail  ",         " both ",           "back\\slash",          "end\\",
      "\\=\\:",       "\"quoted\"",      "'single'",         "\"",                   "#start",
      "!start",       "a = b : c # d ! e", "tab\tin",        "\ttab lead",           "tab trail\t",
      "A=1;B=2",      "\\x3d literal",   "",
  };
  for (const char* v : values) {
    Txmanager m;
    TaskInfo t;
    t.TaskName = "t1";
    t.CollectorPgm = "kiv-x";
    t.Description = v;
    t.Environment = v;
    m.Tasks.append(t);
    std::string file = dir_.WriteFile("rt.conf", MarshalConf(m, "rt.conf"));
    Txmanager back;
    CountResult r = UnmarshalConf(back, file);
    ASSERT_TRUE(r.ok()) << v << ": " << r.error.text();
    ASSERT_EQ(back.Tasks.size(), 1u) << v;
    EXPECT_EQ(back.Tasks[0].Description, v) << "written as " << confEscapeValue(v);
    EXPECT_EQ(back.Tasks[0].Environment, v);
  }
}

TEST_F(ConfTest, LineEndsInValuesKeepTheFileReadable) {
  Txmanager m;
  TaskInfo t;
  t.TaskName = "t1";
  t.Description = "one\ntwo\n";
  t.Environment = "\nA=1";
  t.CollectorPgm = "kiv-x";
  m.Tasks.append(t);
  std::string file = dir_.WriteFile("lf.conf", MarshalConf(m, "lf.conf"));
  Txmanager back;
  CountResult r = UnmarshalConf(back, file);
  ASSERT_TRUE(r.ok()) << r.error.text();
  ASSERT_EQ(back.Tasks.size(), 1u);
  EXPECT_EQ(back.Tasks[0].Description, "onetwo");
  EXPECT_EQ(back.Tasks[0].Environment, "A=1");
  EXPECT_EQ(back.Tasks[0].CollectorPgm, "kiv-x");
}

TEST_F(ConfTest, ReadErrorsAndRefusals) {
  struct Case {
    const char* text;
    const char* error;
    std::int64_t count;
  } cases[] = {
      {"taskName=x\n", "Invalid task key length, for key:taskName", 0},
      {"n/zol.ops.task/a/taskName=a\nm/zol.ops.task/a/taskName=a\n", "Duplicate name on task: a", 1},
      {"n/zol.ops.task/a b/taskName=x\n", "Duplicate name on task: a b", 0},
      {"1key=v\n", "Invalid property file statement:1key=v\n", 0},
  };
  for (const Case& c : cases) {
    Txmanager m;
    CountResult r = UnmarshalConf(m, dir_.WriteFile("bad.conf", c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error.text(), c.error);
    EXPECT_EQ(r.count, c.count) << c.text;
  }
  Txmanager m;
  CountResult r = UnmarshalConf(m, dir_.Join("missing.conf"));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.count, 0);
}

TEST_F(ConfTest, TasksComeInNameOrderAndARefusedRoleLoadsNone) {
  std::string text =
      "n/zol.ops.task/b/taskName=b\nn/zol.ops.task/b/command=kiv-b\n"
      "n/zol.ops.task/a/taskName=a\nn/zol.ops.task/a/command=kiv-a\nn/zol.ops.task/c/command=kiv-c\n"
      "n/zol.ops.task/a/bogus=1\nn/zol.ops.task/a/version=x\n";
  std::string file = dir_.WriteFile("order.conf", text);
  Txmanager m;
  ASSERT_TRUE(UnmarshalConf(m, file).ok());
  ASSERT_EQ(m.Tasks.size(), 2u);
  EXPECT_EQ(m.Tasks[0].TaskName, "a");
  EXPECT_EQ(m.Tasks[0].CollectorPgm, "kiv-a");
  EXPECT_EQ(m.Tasks[1].TaskName, "b");

  u.role = "XYZ";
  Txmanager none;
  CountResult r = UnmarshalConf(none, file);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(none.Tasks.size(), 0u);
}

}  // namespace
}  // namespace xm
