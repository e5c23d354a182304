/*
 * Checks the CONF form mainly by writing lists with MarshalConf, storing the text in a temporary
 * directory and reading it into a fresh Txmanager with UnmarshalConf. Other tests feed
 * hand-written text to the reader or give the writer names it must refuse, and compare the exact
 * error messages. The options in u are shared state that both directions depend on: the writer
 * takes the agent name from it, and the reader's admission of tasks depends on its role.
 */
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
  // The fraction may be missing or have up to nine digits, and the zone may be letters or a
  // numeric offset. Both line ends belong to the match, so the replacement has to put them back.
  static const std::regex created(
      R"(\n# Created: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? [+-]\d{4} [A-Za-z0-9+-]+\n)");
  std::smatch mt;
  // An ASSERT macro cannot be used in a function that returns a value, so a mismatch is recorded
  // here and the text is returned unchanged.
  EXPECT_TRUE(std::regex_search(text, mt, created)) << text;
  if (mt.empty()) return text;
  return mt.prefix().str() + "\n# Created: <time>\n" + mt.suffix().str();
}

class ConfTest : public ::testing::Test {
 protected:
  // The tests assign fields of the shared u and do not set them back themselves.
  testenv::OptionsGuard guard_;
  ztest::TempDir dir_;
};

TEST_F(ConfTest, TwoTaskListIsByteExactAndReadsBack) {
  u.name = "ops-agent";
  u.servtype = "cluster";
  u.role = "NUVA";
  auto m = testenv::twoTaskList();
  auto marshalled = MarshalConf(*m, "tasks.conf");
  ASSERT_TRUE(marshalled) << marshalled.error().text();
  const std::string& text = *marshalled;
  // Only the compared copy has its time replaced; the file written below keeps the real one, so
  // the byte count checked later is that of the original text.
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
  u.name = "ops-agent";
  Txmanager m;
  auto text = MarshalConf(m, "x.conf");
  ASSERT_TRUE(text) << text.error().text();
  // Six comment lines at the head, seven header attributes and the closing "#" make 14; each task
  // would add 17 attribute lines and a "#" of its own.
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 14);
}

TEST_F(ConfTest, ValuesWithSpecialCharactersRoundTrip) {
  u.name = "ops-agent";
  // The values aim at single rules of confEscapeValue: blanks and tabs at the ends, quotes in
  // pairs and alone, line ends, and backslashes that must not join the next character into an
  // escape, as in the literal \x3d.
  const char* values[] = {
      "a=b",          "key:value",       "word: more words", "run # not a comment", "x!y",
      "  lead",       "trail  ",         " both ",           "back\\slash",          "end\\",
      "\\=\\:",       "\"quoted\"",      "'single'",         "\"",                   "#start",
      "!start",       "a = b : c # d ! e", "tab\tin",        "\ttab lead",           "tab trail\t",
      "A=1;B=2",      "\\x3d literal",   "",                 "one\ntwo\n",         "\nA=1",
      "\\x0a literal", "end\\\n",
  };
  for (const char* v : values) {
    Txmanager m;
    TaskInfo t;
    t.TaskName = "t1";
    t.CollectorPgm = "kiv-x";
    t.Description = v;
    t.Environment = v;
    m.Tasks.append(t);
    auto text = MarshalConf(m, "rt.conf");
    ASSERT_TRUE(text) << text.error().text();
    std::string file = dir_.WriteFile("rt.conf", *text);
    Txmanager back;
    CountResult r = UnmarshalConf(back, file);
    ASSERT_TRUE(r.ok()) << v << ": " << r.error.text();
    ASSERT_EQ(back.Tasks.size(), 1u) << v;
    EXPECT_EQ(back.Tasks[0].Description, v) << "written as " << confEscapeValue(v);
    EXPECT_EQ(back.Tasks[0].Environment, v);
  }
}

TEST_F(ConfTest, TaskNamesAreEscapedInKeysAndReadBack) {
  u.name = "ops-agent";
  Txmanager m;
  // The backslash is the hard case: it has to be escaped in the key and undone again by the
  // reader, or the name would come back changed.
  for (const char* name : {"back\\slash", "t.1-2@h", "x?y"}) {
    TaskInfo t;
    t.TaskName = name;
    t.CollectorPgm = "kiv-x";
    m.Tasks.append(t);
  }
  auto text = MarshalConf(m, "names.conf");
  ASSERT_TRUE(text) << text.error().text();
  Txmanager back;
  CountResult r = UnmarshalConf(back, dir_.WriteFile("names.conf", *text));
  ASSERT_TRUE(r.ok()) << r.error.text() << "\n" << *text;
  EXPECT_EQ(testenv::taskLines(back), testenv::taskLines(m));
}

TEST_F(ConfTest, SavesThatCouldNotReadBackAreRefused) {
  // The agent name is checked first, so the rows that test it carry a valid task name. Of the
  // others, "a/b" and ".." fail as path elements, while "a=b" and "a b" pass that check and fail
  // as keys.
  struct Case {
    const char* agent;
    const char* task;
    const char* error;
  } cases[] = {
      {"1agent", "t1", "a CONF task list cannot be saved under the agent name \"1agent\" (-name): it must begin "
                       "with a letter and hold only letters, digits and - @ _ ? ."},
      {"", "t1", "a CONF task list cannot be saved under the agent name \"\" (-name): it must begin "
                 "with a letter and hold only letters, digits and - @ _ ? ."},
      {"ops", "a/b", "invalid name \"a/b\": a name is one path element (no \"/\", NUL, \".\" or \"..\")"},
      {"ops", "..", "invalid name \"..\": a name is one path element (no \"/\", NUL, \".\" or \"..\")"},
      {"ops", "a=b", "task name \"a=b\" cannot be written as a CONF key: it may hold only letters, digits and - "
                     "\\ @ _ ? ."},
      {"ops", "a b", "task name \"a b\" cannot be written as a CONF key: it may hold only letters, digits and - "
                     "\\ @ _ ? ."},
  };
  for (const Case& c : cases) {
    u.name = c.agent;
    Txmanager m;
    TaskInfo t;
    t.TaskName = c.task;
    m.Tasks.append(t);
    auto text = MarshalConf(m, "x.conf");
    ASSERT_FALSE(text) << c.agent << " " << c.task;
    EXPECT_EQ(text.error().text(), c.error);
  }
}

TEST_F(ConfTest, ReadErrorsAndRefusals) {
  // The count is the number of tasks added before the failure. In the second row the keys differ
  // in their first element but both name task a, so one is added and the other is a duplicate. The
  // row with 1key fails while loading, before any task is looked at.
  struct Case {
    const char* text;
    const char* error;
    std::int64_t count;
  } cases[] = {
      {"taskName=x\n", "Invalid task key length, for key:taskName", 0},
      {"n/zol.ops.task/a/taskName=a\nm/zol.ops.task/a/taskName=a\n", "Duplicate name on task: a", 1},
      {"n/zol.ops.task/a b/taskName=x\n", "Duplicate name on task: a b", 0},
      {"1key=v\n", "Invalid property file statement:1key=v\n", 0},
      {"n/zol.ops.task/../taskName=x\n",
       "invalid name \"..\": a name is one path element (no \"/\", NUL, \".\" or \"..\")", 0},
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
  // Task b stands first in the text but second in the list. Task c has a command and no taskName
  // key, so it is never added, and the unknown attribute bogus does not fail the read.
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

  // XYZ is not in kStoreRoleSet, so no task is admitted; the read still succeeds, and the list is
  // simply empty.
  u.role = "XYZ";
  Txmanager none;
  CountResult r = UnmarshalConf(none, file);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(none.Tasks.size(), 0u);
}

}  // namespace
}  // namespace xm
