/*
 * Checks the JSON and XML forms of task lists, and the JSON form of a single task, against golden
 * files or literal text and by reading the output back. Lists are compared through
 * testenv::taskLines, with some header fields checked one by one. Other tests feed in odd or
 * broken text to fix which input is passed over, which is refused and what the target keeps.
 */
#include "xm/store/xmjson.h"

#include <gtest/gtest.h>

#include "testing/test_support.h"
#include "xm/store/xmtasklist_testenv.h"
#include "xm/store/xmxml.h"

namespace xm {
namespace {

// The golden file fixes member order, indentation and escapes, so a change to any of them fails
// here even if the text still reads back.
TEST(TaskListJson, TwoTaskListIsByteExactAndReadsBack) {
  auto m = testenv::twoTaskList();
  auto text = marshalManagerJSON(*m);
  ASSERT_TRUE(text) << text.error().text();
  ztest::ExpectGolden(*text, "xm/testdata/tasklist.json");
  // The text ends at the closing brace, without a line end.
  EXPECT_NE(text->back(), '\n');

  Txmanager back;
  ASSERT_TRUE(unmarshalManagerJSON(back, *text));
  EXPECT_EQ(testenv::taskLines(back), testenv::taskLines(*m));
  EXPECT_EQ(back.Tasks[0].Description, "CPU <load> & more");
  EXPECT_EQ(back.Port, 7081);
  EXPECT_EQ(back.InitImportCount, 2);
  EXPECT_EQ(back.CommonHostName, "node1.example");
  EXPECT_EQ(back.LangLev, "en");
}

// The expected piece has three blanks before "tasks", so it checks the widened indentation too.
TEST(TaskListJson, EmptyListIsAnEmptyArray) {
  Txmanager m;
  auto text = marshalManagerJSON(m);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\n   \"tasks\": [],\n"), std::string::npos) << *text;
  Txmanager back;
  // The target holds a task beforehand; size 0 afterwards shows that reading replaces the list
  // instead of adding to it.
  back.Tasks.append(TaskInfo());
  ASSERT_TRUE(unmarshalManagerJSON(back, *text));
  EXPECT_EQ(back.Tasks.size(), 0u);
}

// PORT overwrites 7081, while ServType, absent from the text, stays "cluster". The nested value of
// "bogus" and the null "extra" must not disturb the members around them.
TEST(TaskListJson, KeysMatchWithoutCaseUnknownMembersPassedAndMissingHeaderKept) {
  Txmanager m;
  m.Port = 7081;
  m.ServType = "cluster";
  ASSERT_TRUE(unmarshalManagerJSON(m, R"({"PORT": 9000, "Tasks": [{"TASKNAME": "a", "Version": 3,
      "Frequency": "5m", "maxruntime": "1m", "bogus": [1, {"x": 2}], "COMMAND": "kiv-x"}], "extra": null})"));
  EXPECT_EQ(m.Port, 9000);
  EXPECT_EQ(m.ServType, "cluster");
  ASSERT_EQ(m.Tasks.size(), 1u);
  EXPECT_EQ(m.Tasks[0].TaskName, "a");
  EXPECT_EQ(m.Tasks[0].Version, 3);
  // Durations are kept as values, not as text: "5m" comes back in the normal form "5m0s".
  EXPECT_EQ(m.Tasks[0].ExeFreq.String(), "5m0s");
  EXPECT_EQ(m.Tasks[0].MaxRunTime.String(), "1m0s");
  EXPECT_EQ(m.Tasks[0].CollectorPgm, "kiv-x");
}

// The error texts are compared whole, so their wording is part of what is tested.
TEST(TaskListJson, WrongTypesAndBadTextAreRefusedAndLeaveTheListAlone) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "json: unexpected end of input"},
      {"[]", "json: cannot unmarshal array into field \"Txmanager\" of type object"},
      {R"({"port": "9000"})", "json: cannot unmarshal string into field \"port\" of type int64"},
      {R"({"version": 1})", "json: cannot unmarshal number 1 into field \"version\" of type string"},
      {R"({"tasks": {}})", "json: cannot unmarshal object into field \"tasks\" of type array"},
      {R"({"tasks": [{"version": "1"}]})", "json: cannot unmarshal string into field \"tasks.version\" of type int64"},
      {R"({"tasks": [{"taskName": true}]})", "json: cannot unmarshal bool into field \"tasks.taskName\" of type string"},
      {R"({"tasks": [7]})", "json: cannot unmarshal number 7 into field \"tasks\" of type object"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh list with a port and one task that its text does not hold; finding
    // both unchanged shows that a refused text altered nothing.
    Txmanager m;
    m.Port = 1;
    m.Tasks.append(TaskInfo());
    auto r = unmarshalManagerJSON(m, c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
    EXPECT_EQ(m.Port, 1);
    EXPECT_EQ(m.Tasks.size(), 1u);
  }
  // A time the rules refuse fails the load; so does null, which would
  // otherwise be zero (a run every few seconds).
  for (const char* member : {R"("frequency": "every day")", R"("frequency": null)", R"("maxRunTime": null)"}) {
    Txmanager m;
    auto r = unmarshalManagerJSON(m, std::string(R"({"tasks": [{)") + member + "}]}");
    ASSERT_FALSE(r) << member;
    // Cuts the name from between the first two quotes: in "frequency": null the closing quote is
    // at index 10, so substr(1, 9) gives frequency.
    std::string field = std::string(member).substr(1, std::string(member).find('"', 1) - 1);
    // rfind from position 0 compares only the start of the message; the rest comes from the time
    // rules and is left open.
    EXPECT_EQ(r.error().text().rfind("json: field \"tasks." + field + "\": ", 0), 0u) << r.error().text();
  }
}

// Attributes missing from the expected text are empty ones the writer leaves out. Writing the task
// read back must give the same bytes, so leaving them out loses nothing.
TEST(TaskJson, SingleTaskWriterAndStrictReader) {
  TaskInfo t = createNonPersistentTask();
  t.Description = "a<b";
  std::string text = marshalTaskJSON(t);
  EXPECT_EQ(text,
            "{\n"
            "   \"version\": 1,\n"
            "   \"taskName\": \"TaskExample\",\n"
            "   \"description\": \"a\\u003cb\",\n"
            "   \"hostType\": \"any\",\n"
            "   \"runType\": \"once\",\n"
            "   \"frequency\": \"0s\",\n"
            "   \"maxRunTime\": \"2m0s\",\n"
            "   \"timeOutAction\": \"cancel\",\n"
            "   \"errorAction\": \"cancel\",\n"
            "   \"command\": \"kiv-stress\",\n"
            "   \"commandArgs\": \"-version\",\n"
            "   \"commandType\": \"zol\",\n"
            "   \"publisherType\": \"amqp\",\n"
            "   \"publisherCommand\": \"zol-event-pub\",\n"
            "   \"publisherArgs\": \"-exchange zol.metric\"\n"
            "}");
  auto back = unmarshalTaskJSON(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->Description, "a<b");
  EXPECT_EQ(marshalTaskJSON(*back), text);

  // In order: empty text, an unclosed object, a non-object, a fraction for an integer and a
  // duration that does not read.
  for (const char* bad : {"", "{", "[]", R"({"version": 1.5})", R"({"maxRunTime": "soon"})"}) {
    EXPECT_FALSE(unmarshalTaskJSON(bad)) << bad;
  }
}

TEST(TaskListXml, TwoTaskListIsByteExactAndReadsBackToTheSameList) {
  auto m = testenv::twoTaskList();
  std::string text = marshalManagerXML(*m);
  ztest::ExpectGolden(text, "xm/testdata/tasklist.xml");
  Txmanager back;
  ASSERT_TRUE(unmarshalManagerXML(back, text));
  EXPECT_EQ(testenv::taskLines(back), testenv::taskLines(*m));
  EXPECT_EQ(back.Port, 7081);
  EXPECT_EQ(back.UserName, "zol");
  // Writing the list again also covers the fields not compared one by one above.
  EXPECT_EQ(marshalManagerXML(back), text);
}

// An XML reader normally turns a raw carriage return into a line feed and may trim blanks at the
// ends, so the description holds both along with the markup characters. The single blank in
// Environment must not be taken for an empty text.
TEST(TaskListXml, TextKeepsEveryCharacterAndUnknownElementsArePassed) {
  Txmanager m;
  TaskInfo t;
  t.TaskName = "t";
  t.Description = "  a\tb\nc\r\"'<&> ";
  t.Environment = " ";
  m.Tasks.append(t);
  std::string text = marshalManagerXML(m);
  Txmanager back;
  ASSERT_TRUE(unmarshalManagerXML(back, text));
  ASSERT_EQ(back.Tasks.size(), 1u);
  EXPECT_EQ(back.Tasks[0].Description, t.Description);
  EXPECT_EQ(back.Tasks[0].Environment, " ");

  // The root may have any name, here List. The Tasks inside Odd adds no task, and "taskname" and
  // "port" are passed over because, unlike in JSON, element names match by exact case.
  Txmanager other;
  other.Port = 5;
  ASSERT_TRUE(unmarshalManagerXML(other, "<List><Odd><Tasks/></Odd><Tasks><TaskName>x</TaskName><taskname>y</taskname>"
                                         "</Tasks><port>1</port></List>"));
  EXPECT_EQ(other.Port, 5);
  ASSERT_EQ(other.Tasks.size(), 1u);
  EXPECT_EQ(other.Tasks[0].TaskName, "x");

  // Numbers that do not read, an unclosed root and empty text are all refused; only the refusal is
  // checked, not what is left in other.
  EXPECT_FALSE(unmarshalManagerXML(other, "<Txmanager><Port>x1</Port></Txmanager>"));
  EXPECT_FALSE(unmarshalManagerXML(other, "<Txmanager><Tasks><Version>one</Version></Tasks></Txmanager>"));
  EXPECT_FALSE(unmarshalManagerXML(other, "<Txmanager>"));
  EXPECT_FALSE(unmarshalManagerXML(other, ""));
}

}  // namespace
}  // namespace xm
