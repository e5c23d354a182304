/*
 * Checks the log payload: level names, JSON in both directions, validation and routing keys. The
 * JSON text is produced in two ways, by the member table behind MarshalJSON and by the direct
 * writer AppendJSON, and the table's output serves as the reference for the other. AppendJSON
 * keeps the last properties of the thread between calls, so the order of records in its test is
 * part of what is tested. The other tests build their records afresh and do not depend on order.
 */
#include "common/event/log/log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "common/event/event_testenv.h"

namespace event::log {
namespace {

using event::testing::kStamp;

// Message key, parameters and properties stay empty, so the JSON leaves those three members out.
Payload Valid() {
  Payload p;
  p.Version = 1;
  p.TimeStamp = kStamp;
  p.Level = Level::info;
  p.Source = "zol-ops-agent";
  p.Message = "m";
  return p;
}

// The time stamp is the current time, so only its form is checked before a fixed one replaces it
// for the text comparison. The two properties come from DefaultPayloadProperties(), so the test
// relies on the process having these host and node names.
TEST(LogPayload, NewPayloadJSON) {
  auto p = NewPayload();
  EXPECT_EQ(p->Level, Level::none);
  EXPECT_TRUE(IsEventTimeStamp(p->TimeStamp));
  p->TimeStamp = kStamp;
  EXPECT_EQ(*p->MarshalJSON(),
            R"({"version":1,"timeStamp":"2018-03-02T15:10:57.123456-05:00","level":"none","source":"",)"
            R"("message":"","properties":{"consulNodeName":"node1","hostname":"testhost"}})");
  EXPECT_EQ(p->MediaType(), "application/vnd.zol.event.log;version=1");
  EXPECT_EQ(p->PayloadType(), "log");
}

// Matching ignores case, but the error quotes the text as given: "Verbose" keeps its capital. A
// failed parse also yields Level::none, so only the error tells it from a real "none".
TEST(LogPayload, ParseLevel) {
  struct Case {
    std::string text;
    Level want;
    std::string err;
  } cases[] = {
      {"INFO", Level::info, ""}, {"trace", Level::trace, ""}, {"Fatal", Level::fatal, ""},
      {"none", Level::none, ""}, {"Verbose", Level::none, "invalid log level: [[Verbose]]"},
      {"", Level::none, "invalid log level: [[]]"},
  };
  for (const auto& c : cases) {
    auto [l, err] = ParseLevel(c.text);
    EXPECT_EQ(l, c.want) << c.text;
    EXPECT_EQ(err.text(), c.err);
  }
  // 9 lies outside 0..6, and ToString falls back to the last name instead of reading past the
  // table.
  EXPECT_EQ(ToString(static_cast<Level>(9)), "none");
  EXPECT_EQ(ToString(Level::warn), "warn");
}

TEST(LogPayload, LevelInJSON) {
  Payload p;
  ASSERT_TRUE(p.UnmarshalJSON(R"({"level":"WARN"})"));
  EXPECT_EQ(p.Level, Level::warn);
  // 2 is the numeric value of info, yet only names are accepted in JSON.
  EXPECT_EQ(p.UnmarshalJSON(R"({"level":2})").error().text(),
            R"(json: cannot unmarshal number 2 into field "level" of type string)");
  EXPECT_EQ(p.UnmarshalJSON(R"({"level":"loud"})").error().text(), "invalid log level: [[loud]]");
  // ToString would turn 7 into "none", so WriteJSON checks the level first and reports the number
  // instead of writing a wrong name.
  Payload q = Valid();
  q.Level = static_cast<Level>(7);
  EXPECT_EQ(q.MarshalJSON().error().text(), "invalid log level: 7");
}

TEST(LogPayload, OptionalMembersAndRoundTrip) {
  Payload p = Valid();
  p.MessageKey = "taskStarted";
  // Given as name, id but written as id, name, because the map sorts its keys.
  p.MessageParameters = {{"name", "t1"}, {"id", "3"}};
  p.Properties = {{"hostname", "h"}};
  std::string text = *p.MarshalJSON();
  EXPECT_EQ(text,
            R"({"version":1,"timeStamp":"2018-03-02T15:10:57.123456-05:00","level":"info",)"
            R"("source":"zol-ops-agent","messageKey":"taskStarted","messageParameters":{"id":"3","name":"t1"},)"
            R"("message":"m","properties":{"hostname":"h"}})");
  Payload back;
  ASSERT_TRUE(back.UnmarshalJSON(text));
  EXPECT_EQ(*back.MarshalJSON(), text);
  EXPECT_EQ(ParametersString(p.MessageParameters), "[id:3 name:t1]");
  EXPECT_EQ(back.String(),
            "&{Version:1 TimeStamp:2018-03-02T15:10:57.123456-05:00 Level:info Source:zol-ops-agent "
            "MessageKey:taskStarted MessageParameters:map[id:3 name:t1] Message:m Properties:map[hostname:h]}");
}

// The direct writer gives the writer's text for every shape of record, also
// when the properties change between records of one thread (the last ones
// are kept for the next record) and for texts that need escaping.
TEST(LogPayload, AppendJSONIsTheWrittenText) {
  // Returns a changed copy of a fresh valid record, so the cases share nothing but the properties
  // kept by the thread.
  auto with = [](auto change) {
    Payload p = Valid();
    change(p);
    return p;
  };
  // Order matters: each record with properties is compared with those kept from the record before.
  // The third case differs from the second only in "12" against "13", and the fourth drops an
  // entry, so reusing the kept text in either would give wrong output.
  const Payload cases[] = {
      Valid(),
      with([](Payload& p) { p.Properties = {{"_lineNumber_", "12"}, {"hostname", "h"}}; }),
      with([](Payload& p) { p.Properties = {{"_lineNumber_", "13"}, {"hostname", "h"}}; }),
      with([](Payload& p) { p.Properties = {{"_lineNumber_", "13"}}; }),
      // Texts of one length that differ in one byte, at either end and in
      // the middle, in names and values, short and long.
      with([](Payload& p) { p.Properties = {{"hostname", "node-aaaa"}, {"x", "1234567"}}; }),
      with([](Payload& p) { p.Properties = {{"hostname", "node-aaab"}, {"x", "1234567"}}; }),
      with([](Payload& p) { p.Properties = {{"hostname", "nodeXaaab"}, {"x", "1234567"}}; }),
      with([](Payload& p) { p.Properties = {{"hostname", "nodeXaaab"}, {"x", "1234568"}}; }),
      with([](Payload& p) { p.Properties = {{"hostnamf", "nodeXaaab"}, {"x", "1234568"}}; }),
      with([](Payload& p) { p.Properties = {{"hostnamf", "0123456789abcdef"}, {"x", "1234568"}}; }),
      with([](Payload& p) { p.Properties = {{"hostnamf", "0123456789abcdeF"}, {"x", "1234568"}}; }),
      with([](Payload& p) { p.Properties = {{"hostnamf", "0123456789abcdeF-"}, {"x", "1234568"}}; }),
      with([](Payload& p) { p.Properties = {{"hostnamf", "0123456789abcdeF+"}, {"x", "1234568"}}; }),
      with([](Payload& p) {
        p.MessageKey = "taskStarted";
        // The quote and the line feed force the escaping path in the middle of the parameters,
        // after which the writer has to take up its position in the string again.
        p.MessageParameters = {{"name", "t\"1\n"}, {"id", "3"}};
        p.Properties = {{"_lineNumber_", "13"}};
      }),
      with([](Payload& p) {
        p.Version = -20;
        p.Level = Level::none;
        // A backslash, a control byte, the line separator U+2028 and a byte that is not valid
        // UTF-8, all in one text. Both writers must treat each alike.
        p.Source = "a\\b\x01\xe2\x80\xa8\xff";
        p.Message = "<&>";
        p.TimeStamp = "";
      }),
      // Texts far longer than the fixed text, escaped ones between plain
      // ones in every member, and the longest version.
      with([](Payload& p) {
        // The minimum, -9223372036854775808, takes 20 characters, exactly the space
        // RecordText::Int hands to std::to_chars.
        p.Version = std::numeric_limits<std::int64_t>::min();
        p.Level = Level::warn;
        p.MessageKey = std::string(40, 'k');
        // Parameters are not counted in the room reserved at the start, so their texts have to
        // make sure of their own.
        p.MessageParameters = {{"a", std::string(200, '<')}, {"b", "\xc3\xbc"}, {"c", std::string(70, 'v')}};
        p.Message = std::string(300, 'm') + "\x7f";
        // The next case has the same keys and lengths and differs only in the last of 100
        // characters, so a comparison that stopped short would reuse this text.
        p.Properties = {{std::string(33, 'p'), "\xc3\xa9"}, {"q", std::string(100, 'w')}};
      }),
      with([](Payload& p) { p.Properties = {{std::string(33, 'p'), "\xc3\xa9"}, {"q", std::string(99, 'w') + "x"}}; }),
  };
  for (const Payload& p : cases) {
    // The prefix shows that the record is appended and that text already in the string survives
    // the resizing.
    std::string out = "kept ";
    ASSERT_TRUE(p.AppendJSON(out));
    EXPECT_EQ(out, "kept " + *p.MarshalJSON());
  }
  // The level is checked before anything is written, so a refusal leaves the output untouched.
  Payload bad = Valid();
  bad.Level = static_cast<Level>(7);
  std::string out;
  EXPECT_FALSE(bad.AppendJSON(out));
  EXPECT_EQ(out, "");
}

// Level::none is valid, while 8 is refused; its message still says "none" because ToString has no
// name for it. The last case has two faults and reports the version, which is checked before the
// source. A "Z" suffix is refused since a numeric offset is wanted.
TEST(LogPayload, Validate) {
  struct Case {
    void (*edit)(Payload&);
    std::string want;
  } cases[] = {
      {[](Payload&) {}, ""},
      {[](Payload& p) { p.Level = Level::none; }, ""},
      {[](Payload& p) { p.Version = 2; }, "unsupported version: 2"},
      {[](Payload& p) { p.TimeStamp = "2018-03-02T20:10:57.123456Z"; },
       "invalid timestamp: 2018-03-02T20:10:57.123456Z (wanted YYYY-MM-DDThh:mm:ss.ffffff+hh:mm)"},
      {[](Payload& p) { p.Properties = {{"a..b", "1"}}; }, "invalid property key: a..b"},
      {[](Payload& p) { p.Level = static_cast<Level>(8); }, "invalid level: none"},
      {[](Payload& p) { p.Source = ""; }, "missing required field: source"},
      {[](Payload& p) { p.Version = 0; p.Source = ""; }, "unsupported version: 0"},
  };
  for (const auto& c : cases) {
    Payload p = Valid();
    c.edit(p);
    EXPECT_EQ(p.Validate().error().text(), c.want);
  }
  Payload p = Valid();
  // PayloadVersion() is the fixed version of the format and does not follow the Version field.
  p.Version = 2;
  EXPECT_EQ(p.PayloadVersion(), 1);
}

// Trailing slashes are stripped before the base name is taken, so "/opt/zol/bin/" gives "bin". An
// empty source has the base name ".", which with the separating dot makes "..debug", and a source
// of slashes alone gives "/".
TEST(LogPayload, RoutingKey) {
  struct Case {
    std::string source;
    Level level;
    std::string want;
  } cases[] = {
      {"zol-ops-agent", Level::warn, "zol-ops-agent.warn"},
      {"/opt/zol/bin/kiv-outlog", Level::info, "kiv-outlog.info"},
      {"/opt/zol/bin/", Level::error, "bin.error"},
      {"", Level::debug, "..debug"},
      {"/", Level::info, "/.info"},
  };
  for (const auto& c : cases) {
    Payload p = Valid();
    p.Source = c.source;
    p.Level = c.level;
    EXPECT_EQ(p.RoutingKey(), c.want) << c.source;
  }
}

}  // namespace
}  // namespace event::log
