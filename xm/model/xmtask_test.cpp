/*
 * Checks how a task record is completed, edited by attribute name, copied, reset and printed, and
 * how the texts it carries are read. Many cases are rows of a local table run through one loop
 * that names the failing input, so a new case is a new row. Records are built in memory, and the
 * print switches in u are put back after use, so the tests don't depend on their order. The table
 * from taskAttributes links the parts: its order is pinned in one test, and setTaskAttrib and
 * updateTask are then checked by walking it.
 */
#include "xm/model/xmtask.h"

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "xm/options/xmoptions.h"
#include "xm/model/xmtasktext.h"

namespace xm {
namespace {

using ::testing::ElementsAre;

// Sets just the name and the command; the other fields keep their initial values, so a test sees
// what setMissingDefaults fills in by itself.
TaskInfo named(std::string name, std::string command) {
  TaskInfo t;
  t.TaskName = std::move(name);
  t.CollectorPgm = std::move(command);
  return t;
}

TEST(SetMissingDefaults, CompletesAMinimalRecord) {
  TaskInfo t = named("Stress1", "kiv-stress");
  t.setMissingDefaults();
  EXPECT_EQ(t.Version, 1);
  // The text ends in a blank because the command arguments follow the program name and are empty
  // here; with arguments "run" it would end in "kiv-stress run".
  EXPECT_EQ(t.Description, "Task Stress1 runs program kiv-stress ");
  EXPECT_EQ(t.HostType, "linux");
  EXPECT_EQ(t.TaskRunType, "periodic");
  EXPECT_EQ(t.CollectorType, "zol");
  EXPECT_EQ(t.TimeOutAction, "cancel");
  EXPECT_EQ(t.ErrorAction, "cancel");
  EXPECT_EQ(t.Publisher, "none");
  EXPECT_EQ(t.PublishParm, "");
  EXPECT_EQ(t.TaskStatus, "Stopped");
  // An unset frequency must be a zero duration, not a time of day: a TaskTime holds one or the
  // other.
  EXPECT_TRUE(t.ExeFreq.IsDuration());
  EXPECT_EQ(t.ExeFreq.Duration(), core::Duration::zero());
  EXPECT_EQ(t.MaxRunTime.Duration(), core::Duration::zero());
}

// Given values survive, except for the version, which goes back to 1 whatever was set. Blanks are
// taken out of the inside of a text as well as from its ends.
TEST(SetMissingDefaults, KeepsGivenValuesAndRemovesBlanks) {
  TaskInfo t = named("T", "ext-tool");
  t.Version = 2;
  t.Description = "mine";
  t.HostType = "  linux ";
  t.TaskRunType = "periodic aligned";
  t.TimeOutAction = "\tquiesce";
  t.TaskStatus = " Disabled";
  t.setMissingDefaults();
  EXPECT_EQ(t.Version, 1);
  EXPECT_EQ(t.Description, "mine");
  EXPECT_EQ(t.HostType, "linux");
  EXPECT_EQ(t.TaskRunType, "periodicaligned");  // fails verification later
  EXPECT_EQ(t.TimeOutAction, "\tquiesce");      // only blanks are removed
  EXPECT_EQ(t.TaskStatus, "Disabled");
}

// The type comes from how the command text begins: "@" gives int, "zol-" or "kiv-" gives zol,
// anything else ext. The dash counts, so "zolfoo" is ext, and so is "/usr/bin/kiv-x", because its
// directory is not skipped.
TEST(SetMissingDefaults, CommandType) {
  struct Row {
    const char* command;
    const char* type;
  } rows[] = {{"@flushTasks", "int"}, {"zol-event-pub", "zol"}, {"kiv-outlog", "zol"}, {"/usr/bin/kiv-x", "ext"},
              {"zolfoo", "ext"},      {"ps", "ext"},            {"", "ext"}};
  for (const Row& r : rows) {
    TaskInfo t = named("T", r.command);
    t.setMissingDefaults();
    EXPECT_EQ(t.CollectorType, r.type) << r.command;
  }
  // A given type wins over the command: "@x" alone would give int, but " e x t " only loses its
  // blanks.
  TaskInfo given = named("T", "@x");
  given.CollectorType = " e x t ";
  given.setMissingDefaults();
  EXPECT_EQ(given.CollectorType, "ext");
}

// The rows pin an order of precedence. Without a publisher program the type becomes none and the
// arguments are cleared, even if a type was given. Otherwise a given type wins, then the program
// name kiv-outlog, then the options in the order -exchange, -url, -file. Arguments with none of
// these leave the type empty, while no arguments at all give none.
TEST(SetMissingDefaults, PublisherType) {
  struct Row {
    const char* type;
    const char* pgm;
    const char* args;
    const char* wantType;
    const char* wantArgs;
  } rows[] = {
      {"amqp", "", "-exchange zol.metric", "none", ""},
      {"", "zol-event-pub", "-exchange zol.metric -url x -file", "amqp", "-exchange zol.metric -url x -file"},
      {"", "poster", "-url http://h/x -file f", "http", "-url http://h/x -file f"},
      {"", "writer", "-file /tmp/x", "file", "-file /tmp/x"},
      {"", "kiv-outlog", "-file /tmp/x", "olog", "-file /tmp/x"},
      {"", " kiv-outlog ", "-file /tmp/x", "file", "-file /tmp/x"},  // tested before blanks go
      {"", "pgm", "-other", "", "-other"},
      {"", "pgm", "", "none", ""},
      {" h t t p ", "pgm", "-exchange x", "http", "-exchange x"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.type) + "|" + r.pgm + "|" + r.args);
    TaskInfo t = named("T", "x");
    t.Publisher = r.type;
    t.PublishPgm = r.pgm;
    t.PublishParm = r.args;
    t.setMissingDefaults();
    EXPECT_EQ(t.Publisher, r.wantType);
    EXPECT_EQ(t.PublishParm, r.wantArgs);
  }
}

// Pins the names, their order and the matching field names, so adding, moving or renaming an
// attribute must be done here too.
TEST(TaskAttributes, TableOrderAndJSONRules) {
  std::vector<std::string> names, fields, omitted;
  for (const TaskAttr& a : taskAttributes()) {
    names.emplace_back(a.name);
    fields.emplace_back(a.field);
    if (a.omitEmpty) omitted.emplace_back(a.name);
  }
  EXPECT_THAT(names, ElementsAre("version", "taskName", "description", "hostType", "runType", "frequency",
                                 "workingDir", "environment", "maxRunTime", "timeOutAction", "errorAction",
                                 "command", "commandArgs", "commandType", "publisherType", "publisherCommand",
                                 "publisherArgs"));
  EXPECT_THAT(fields, ElementsAre("Version", "TaskName", "Description", "HostType", "TaskRunType", "ExeFreq",
                                  "WorkingDir", "Environment", "MaxRunTime", "TimeOutAction", "ErrorAction",
                                  "CollectorPgm", "CollectorParm", "CollectorType", "Publisher", "PublishPgm",
                                  "PublishParm"));
  // Of the 17 attributes, 12 are marked omitEmpty and the other five are not.
  EXPECT_EQ(omitted.size(), 12u);
  EXPECT_EQ(findTaskAttr("frequency")->kind, TaskAttr::Kind::Time);
  // The lookup is case-sensitive and gives a null pointer for an unknown name, so callers must
  // test the result before using it.
  EXPECT_EQ(findTaskAttr("Command"), nullptr);
}

// Walks the table, so a new attribute is covered without a change here as long as its kind is
// handled below.
TEST(SetTaskAttrib, SetsEveryAttributeByName) {
  TaskInfo t;
  for (const TaskAttr& a : taskAttributes()) {
    // The task name can't be set this way; the Errors test expects it to be refused.
    if (a.name == "taskName") continue;
    // Each value is already in the form the record prints, so it must come back unchanged. "90s"
    // would not do for a duration, since it prints as "1m30s".
    std::string value = a.kind == TaskAttr::Kind::Integer ? "-7"
                        : a.kind == TaskAttr::Kind::Time  ? "02:30"
                        : a.kind == TaskAttr::Kind::Duration ? "1m30s"
                                                             : " value of " + std::string(a.name) + " ";
    ASSERT_TRUE(t.setTaskAttrib(a.name, value)) << a.name;
    EXPECT_EQ(a.get(t), value) << a.name;  // texts unchanged, untrimmed
  }
  EXPECT_EQ(t.Version, -7);
  EXPECT_EQ(t.CollectorPgm, " value of command ");
}

// Each row must fail and leave the record as it was. The fields start with known values, so a
// reader that stored a partial result before failing would show up in the checks after the loop.
TEST(SetTaskAttrib, Errors) {
  TaskInfo t;
  t.TaskName = "keep";
  t.Version = 1;
  t.ExeFreq.SetString("90s");
  t.MaxRunTime = TaskDuration(std::chrono::seconds(30));
  struct Row {
    const char* name;
    const char* value;
    const char* error;  // exact text, or "" for the reader's own
  } rows[] = {
      {"taskName", "other", "Invalid task attribute: taskName"},
      {"Command", "x", "Invalid task attribute: Command"},
      {"", "x", "Invalid task attribute: "},
      {"version", "1.5", ""},
      {"version", "", ""},
      {"version", "+-2", ""},
      {"version", "99999999999999999999", ""},
      {"frequency", "7:5", ""},
      {"frequency", "0", ""},
      {"maxRunTime", "10", ""},
      {"maxRunTime", "soon", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + "=" + r.value);
    auto res = t.setTaskAttrib(r.name, r.value);
    ASSERT_FALSE(res);
    // Only refused names have a fixed message here; for bad values it is enough that the call
    // fails.
    if (*r.error) {
      EXPECT_EQ(res.error().text(), r.error);
    }
  }
  EXPECT_EQ(t.TaskName, "keep");
  EXPECT_EQ(t.Version, 1);
  // "90s" ends in a unit letter, so it was read as a duration and prints as "1m30s"; "7:5" and "0"
  // have no such ending, fit no time layout and changed nothing.
  EXPECT_EQ(t.ExeFreq.String(), "1m30s");
  EXPECT_EQ(t.MaxRunTime.String(), "30s");

  ASSERT_TRUE(t.setTaskAttrib("version", "2"));
  EXPECT_EQ(t.Version, 2);
  // A bare zero is accepted without a unit, whereas "10" was refused above.
  ASSERT_TRUE(t.setTaskAttrib("maxRunTime", "0"));
  EXPECT_EQ(t.MaxRunTime.String(), "0s");
  // Quotes are dropped before reading. A time with a full date prints its seconds even when they
  // are zero, so "04:00Z" comes back as "04:00:00Z".
  ASSERT_TRUE(t.setTaskAttrib("frequency", "\"2019-07-14T04:00Z\""));
  EXPECT_EQ(t.ExeFreq.String(), "2019-07-14T04:00:00Z");
  // Version 2 can be set by name, but completing the record returns it to 1.
  t.setMissingDefaults();
  EXPECT_EQ(t.Version, 1);
}

// Fifteen is the table's 17 attributes less version and taskName. Status, counters, last output
// and parsed publisher parameters belong to the stored task and must outlive an edit.
TEST(UpdateTask, CopiesFifteenAttributesAndNothingElse) {
  TaskInfo stored = named("Stored", "a");
  stored.Version = 1;
  stored.TaskStatus = "Active";
  stored.ErrorCount = 3;
  stored.lastCmdOut = "out";
  stored.pubParm.Exchange = "zol.log";

  // Every attribute differs from the stored one, so one that was not copied can't pass by being
  // equal already.
  TaskInfo e;
  e.Version = 9;
  e.TaskName = "Other";
  e.Description = "d";
  e.HostType = "any";
  e.TaskRunType = "time";
  e.ExeFreq.SetString("02:30");
  e.WorkingDir = "/w";
  e.Environment = "A=1";
  e.MaxRunTime = TaskDuration(std::chrono::seconds(5));
  e.TimeOutAction = "restart";
  e.ErrorAction = "restart";
  e.CollectorPgm = "b";
  e.CollectorParm = "-x";
  e.CollectorType = "ext";
  e.Publisher = "http";
  e.PublishPgm = "p";
  e.PublishParm = "-url u";
  e.TaskStatus = "Disabled";
  e.ErrorCount = 0;
  e.pubParm.Exchange = "zol.metric";

  stored.updateTask(e);
  for (const TaskAttr& a : taskAttributes()) {
    if (a.name == "version" || a.name == "taskName") continue;
    EXPECT_EQ(a.get(stored), a.get(e)) << a.name;
  }
  // The loop compares texts; this compares the frequency values themselves.
  EXPECT_EQ(stored.ExeFreq, e.ExeFreq);
  EXPECT_EQ(stored.Version, 1);
  EXPECT_EQ(stored.TaskName, "Stored");
  EXPECT_EQ(stored.TaskStatus, "Active");
  EXPECT_EQ(stored.ErrorCount, 3);
  EXPECT_EQ(stored.lastCmdOut, "out");
  EXPECT_EQ(stored.pubParm.Exchange, "zol.log");
}

// Separates the figures of the current period from the running history. Totals, execution counts
// and tone stay, while error counts, MsgVolume, averages, minimums, maximums and PubTime are
// reset.
TEST(ZeroTaskStats, KeepsTheHistory) {
  TaskInfo t;
  // The reference reaches the statistics inside the task, so the values set through s are the ones
  // zeroTaskStats works on.
  TTaskStats& s = t;
  s.ErrorCount = s.StdErrCount = s.PubErrors = s.PubSuccesses = s.TimeOuts = 1;
  s.TotalTimeOuts = 2;
  s.MsgVolume = 3;
  s.TotalVolume = 4;
  s.AvgVolume = s.SystemTime = s.UserTime = 1.5;
  s.PubTime = std::chrono::seconds(1);
  s.tone = Instant(std::chrono::seconds(1000));
  s.Execs = 5;
  s.TotalExecs = 6;
  s.TotalSysTime = 7;
  s.TotalUserTime = 8;
  s.AvgSysTime = s.AvgUserTime = s.MaxSysTime = s.MaxUserTime = s.MinSysTime = s.MinUserTime = 9;
  t.zeroTaskStats();

  // Starts from initial values and receives just the seven fields that must survive, so every
  // other field is expected to be reset.
  TTaskStats want;
  want.TotalTimeOuts = 2;
  want.TotalVolume = 4;
  want.tone = Instant(std::chrono::seconds(1000));
  want.Execs = 5;
  want.TotalExecs = 6;
  want.TotalSysTime = 7;
  want.TotalUserTime = 8;
  EXPECT_EQ(std::memcmp(&s.ErrorCount, &want.ErrorCount, sizeof(TTaskStats)), 0);
}

// The next task is the value of next_task in the environment text, trimmed of blanks. The name is
// case-sensitive, and a missing name or a text without pairs gives an empty string, not an error.
TEST(NextTaskName, FromTheEnvironment) {
  struct Row {
    const char* env;
    const char* next;
  } rows[] = {
      {"next_task=Report", "Report"},
      {"  next_task =  Report  ", "Report"},
      {"a=1; next_task=X", "X"},
      {"a=1;next_task=X;b=2", "X"},
      {"NEXT_TASK=X", ""},
      {"a=1", ""},
      {"", ""},
      {";", ""},
  };
  for (const Row& r : rows) {
    TaskInfo t;
    t.Environment = r.env;
    EXPECT_EQ(t.getNextTaskName(), r.next) << r.env;
  }
}

// The optional tells two outcomes apart: "A=" has a name but no value and gives an empty table,
// while ";" gives no table. In "A=x=y" the x becomes the current name before A has received a
// value, so A is absent.
TEST(ParseEnvStr, Pairs) {
  using M = std::map<std::string, std::string>;
  struct Row {
    const char* text;
    std::optional<M> want;
  } rows[] = {
      {"NAME=one;OTHER=two", M{{"NAME", "one"}, {"OTHER", "two"}}},
      {"A = 1 ; B=two words", M{{"A", "1"}, {"B", "two words"}}},
      {"A=-x=y", M{{"A", "-x=y"}}},        // a value beginning with a dash stays whole
      {"A=x=y", M{{"x", "y"}}},            // a word directly followed by "=" is a name
      {"A=1;A=2", M{{"A", "2"}}},
      {"lead;A=1", M{{"", "lead"}, {"A", "1"}}},
      {"A=", M{}},
      {";", std::nullopt},
      {";;", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(parseEnvStr(r.text), r.want) << r.text;
}

// The limits are 2 and 33 characters, so n33 is the longest name accepted and one more letter
// fails. Letters are ASCII only, which rules out "é1".
TEST(IsZolName, Syntax) {
  std::string n33 = "a" + std::string(32, 'b');
  struct Row {
    std::string name;
    bool ok;
  } rows[] = {{"a", false},      {"_a", true},       {"ab", true},        {"9ab", false},
              {n33, true},       {n33 + "c", false}, {"a-b", false},      {"a b", false},
              {"Task_9", true},  {"", false},        {"é1", false}};
  for (const Row& r : rows) EXPECT_EQ(IsZolName(r.name), r.ok) << r.name;
}

// One record is printed in three layouts chosen by the switches in u. Defaults are filled in
// first, so the derived description, command type zol and publisher type amqp appear in the
// output.
TEST(PrintTask, Layouts) {
  TaskInfo t = named("Sweep", "kiv-event-sweep");
  t.CollectorParm = "run";
  t.ExeFreq.SetString("1h");
  t.MaxRunTime = TaskDuration(std::chrono::seconds(300));
  t.PublishPgm = "zol-event-pub";
  t.PublishParm = "-exchange zol.log";
  t.setMissingDefaults();

  std::ostringstream brief;
  u.verbose = false;
  t.printTask(brief);
  EXPECT_EQ(brief.str(),
            "Task name: Sweep \n"
            "  Freq.........: 1h0m0s \n"
            "  Description..: Task Sweep runs program kiv-event-sweep run \n");

  std::ostringstream verbose;
  u.verbose = true;
  t.printTask(verbose);
  // The switches outlive the test, so they are cleared before the checks; otherwise later printing
  // would use the wrong layout.
  u.verbose = false;
  EXPECT_EQ(verbose.str(),
            "Task name: Sweep \n"
            "  Configuration:\n"
            "    Task description..: Task Sweep runs program kiv-event-sweep run \n"
            "    Required host type: linux \n"
            "    Run type..........: periodic \n"
            "    Command:\n"
            "      Type............: zol \n"
            "      Name............: kiv-event-sweep \n"
            "      Args............: run \n"
            "    Publisher command:\n"
            "      Type............: amqp \n"
            "      Name............: zol-event-pub \n"
            "      Args............: -exchange zol.log \n"
            "    Frequency (s).....: 1h0m0s \n"
            "    Maximum run time..: 5m0s \n"
            "    Time out action...: cancel \n"
            "  Current Status......: Stopped \n");

  std::ostringstream debug;
  u.verbose = true;
  u.debug = true;
  t.printTask(debug);
  u.verbose = false;
  u.debug = false;
  // The address changes from run to run, so a pattern stands for it. MatchesRegex must match the
  // whole text, hence the tail that takes in the remaining lines.
  EXPECT_THAT(debug.str(), ::testing::MatchesRegex("Task name: Sweep \n  Address\\.+: 0x[0-9a-f]+ \n  Configuration:\n(.|\n)*"));
}

}  // namespace
}  // namespace xm
