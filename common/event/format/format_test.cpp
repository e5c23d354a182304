/*
 * Pins the text of the registered formatters, so that a changed blank, member order or offset
 * fails a test. Helpers build one example record of each kind, and most tests look the formatter
 * up by name in the process-wide tables, in which a test environment turns colour off before the
 * first test runs. The terminal and the colour variables are examined only once in a process, so
 * the colour tests start this program again as a child and compare what ColorChild.Print writes
 * there.
 */
#include "common/event/format/format.h"
#include "common/event/format/internal.h"
#include "common/event/format/fuzz/logtemplate_fuzz.h"
#include "testing/test_support.h"
#include "common/core/json.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/core/timefmt.h"

namespace event::format {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The example record, in the zone `offset` (same wall clock, so the expected
// texts differ only in the offset), colour off.
log::Payload ExampleLog(std::string_view offset = "-05:00") {
  log::Payload p;
  p.Version = 1;
  // Six digits of fraction tell the formats that keep the stamp as given from those that cut it to
  // .123.
  p.TimeStamp = "2018-03-02T15:10:57.123456" + std::string(offset);
  p.Level = log::Level::info;
  p.Source = "/opt/app/bin/zol-ops-agent";
  p.Message = "hello";
  // The line and file formats take the location from these two properties and show it as
  // [loader:42].
  p.Properties = {{"_sourceFile_", "loader"}, {"_lineNumber_", "42"}};
  p.MessageParameters = {{"task", "t1"}};
  return p;
}

notification::BasePayload ExampleNotification(std::string_view offset = "-05:00") {
  notification::BasePayload b;
  b.Version = 1;
  b.TimeStamp = "2018-03-02T15:10:57.123456" + std::string(offset);
  b.Level = notification::Level::warn;
  b.Category = "system";
  b.Type = "base";
  b.Source = "zol-alert-track";
  b.Message = "disk full";
  // The line format picks out hostname and shows it in brackets; the block format lists it with
  // the other properties.
  b.Properties = {{"hostname", "node1"}, {"mount", "/data"}};
  return b;
}

// An unknown name records a failure and gives an empty text, so the other rows of a table of cases
// still run.
std::string LogWith(std::string_view name, const log::Payload& p) {
  const LogFormatter* f = Lookup(LogFormatters(), name);
  EXPECT_NE(f, nullptr) << name;
  return f ? f->Format(p) : "";
}

// Takes the record through its base class, so a ThresholdPayload arrives whole and its JSON can
// show the threshold.
std::string NotificationWith(std::string_view name, const notification::Payload& p) {
  const NotificationFormatter* f = Lookup(NotificationFormatters(), name);
  EXPECT_NE(f, nullptr) << name;
  return f ? f->Format(p) : "";
}

// Keys come in the registry's own order. The expected lists are alphabetical although the tables
// are filled in another order, so the registry has to keep its keys sorted.
template <typename F>
std::vector<std::string> Names(const Registry<F>& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r) out.push_back(k);
  return out;
}

// Sets TZ for one test, so that the output is shown to follow the record's
// own offset and not the process zone.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library may go on using the zone it has already read until tzset is called, so each
    // change of TZ is followed by one.
    tzset();
  }
  ~ZoneGuard() {
    if (old_.empty()) unsetenv("TZ"); else setenv("TZ", old_.c_str(), 1);
    tzset();
  }

 private:
  // Stays empty when TZ was not set, which tells the destructor to remove the variable again.
  std::string old_;
};

// The golden texts are for colour off, whatever the terminal running the tests.
void ColorOff() {
  // This changes the shared table entries, so it lasts for the rest of the process. Formatters
  // that are no ColorFormatter fail the cast and are passed over.
  for (const auto& [k, f] : LogFormatters())
    if (auto* c = dynamic_cast<ColorFormatter*>(f.get())) c->SetColor(false);
  for (const auto& [k, f] : NotificationFormatters())
    if (auto* c = dynamic_cast<ColorFormatter*>(f.get())) c->SetColor(false);
}

class ColorOffEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The child has to report the flags as program start left them, so they are not touched there.
    if (std::getenv("ZOL_COLOR_CHILD") == nullptr) ColorOff();
  }
};
// GoogleTest takes ownership of the object. Registering it from a static initializer puts it in
// place before the tests are run.
const auto* const kColorOff = ::testing::AddGlobalTestEnvironment(new ColorOffEnvironment);

TEST(Registries, HoldExactlyTheNamedEntries) {
  using V = std::vector<std::string>;
  // The whole list is compared, not just the presence of names, so a new entry has to be added
  // here too.
  EXPECT_EQ(Names(EventFormatters()), (V{"flatjson", "json", "pretty", "raw"}));
  EXPECT_EQ(Names(RawFormatters()), (V{"flatjson", "json", "pretty", "raw"}));
  EXPECT_EQ(Names(MetricFormatters()), (V{"json", "line", "pretty", "property"}));
  EXPECT_EQ(Names(LedgerFormatters()), (V{"json", "pretty"}));
  EXPECT_EQ(Names(LogFormatters()),
            (V{"file", "flatjson", "json", "line", "logfmt", "message", "plain", "pretty", "template", "term"}));
  EXPECT_EQ(Names(NotificationFormatters()), (V{"block", "json", "line", "message", "pretty"}));
  // Entries are shared objects: the event and raw registries have their own.
  EXPECT_NE(static_cast<const void*>(Lookup(EventFormatters(), "json")),
            static_cast<const void*>(Lookup(RawFormatters(), "json")));
  // Names are matched with their letter case, and an unknown one gives null.
  EXPECT_EQ(Lookup(LogFormatters(), "File"), nullptr);
}

// The offset goes into the record's time stamp, the other value into TZ for the length of the
// test.
struct ZoneCase {
  const char* offset;
  const char* process_tz;
};

class LogGolden : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(LogGolden, ExampleRecordInEveryFormat) {
  ZoneGuard tz(GetParam().process_tz);
  const std::string off = GetParam().offset;
  const log::Payload p = ExampleLog(off);
  const std::string stamp = "2018-03-02T15:10:57.123456" + off;
  // Rows with `stamp` keep the six-digit fraction and the offset. The line, term and template
  // formats print milliseconds without an offset, so their text is the same in both zones. The
  // parameters follow the message in file, term and plain, precede it in line, and are left out of
  // message and template.
  struct Row {
    const char* name;
    std::string want;
  } rows[] = {
      {"line", "2018-03-02 15:10:57.123 INFO [loader:42] [/opt/app/bin/zol-ops-agent] - [task:t1] hello"},
      {"file", stamp + " INFO  [loader:42] [zol-ops-agent] - hello [task:t1]"},
      {"term", "INFO  2018-03-02 15:10:57.123 [zol-ops-agent] - hello [task:t1]"},
      {"plain", "I - hello [task:t1]"},
      {"message", "hello"},
      {"logfmt", "timestamp=" + stamp +
                     " level=info source=/opt/app/bin/zol-ops-agent message=\"hello\" __lineNumber_=42"
                     " __sourceFile_=loader task=t1"},
      {"template", "INFO 2018-03-02-15:10:57.123 [/opt/app/bin/zol-ops-agent] - hello"},
      {"json", "{\"version\":1,\"timeStamp\":\"" + stamp +
                   "\",\"level\":\"info\",\"source\":\"/opt/app/bin/zol-ops-agent\",\"messageParameters\":"
                   "{\"task\":\"t1\"},\"message\":\"hello\",\"properties\":{\"_lineNumber_\":\"42\","
                   "\"_sourceFile_\":\"loader\"}}"},
      {"pretty", "{\n  \"version\": 1,\n  \"timeStamp\": \"" + stamp +
                     "\",\n  \"level\": \"info\",\n  \"source\": \"/opt/app/bin/zol-ops-agent\",\n"
                     "  \"messageParameters\": {\n    \"task\": \"t1\"\n  },\n  \"message\": \"hello\",\n"
                     "  \"properties\": {\n    \"_lineNumber_\": \"42\",\n    \"_sourceFile_\": \"loader\"\n  }\n}"},
      {"flatjson", "{\n  \"level\": \"info\",\n  \"message\": \"hello\",\n  \"param_task\": \"t1\",\n"
                   "  \"prop__lineNumber_\": \"42\",\n  \"prop__sourceFile_\": \"loader\",\n"
                   "  \"source\": \"/opt/app/bin/zol-ops-agent\",\n  \"timeStamp\": \"" + stamp +
                       "\",\n  \"version\": 1\n}"},
  };
  // Prefixes keep properties and parameters apart: logfmt writes _lineNumber_ as __lineNumber_ and
  // leaves task as it is, while flatjson writes prop__lineNumber_ and param_task.
  for (const Row& r : rows) EXPECT_EQ(LogWith(r.name, p), r.want) << r.name;
}

TEST_P(LogGolden, ExampleNotificationInEveryFormat) {
  ZoneGuard tz(GetParam().process_tz);
  const std::string off = GetParam().offset;
  const notification::BasePayload b = ExampleNotification(off);
  // The level is set to the right in five places, hence the blank in [ warn]. The block keeps the
  // time stamp as given.
  EXPECT_EQ(NotificationWith("block", b), "[ warn] 2018-03-02T15:10:57.123456" + off +
                                              "\n\tsystem\n\tbase\n\tzol-alert-track\n\tdisk full"
                                              "\n\thostname : node1\n\tmount : /data");
  // Here the fraction is cut to milliseconds but the offset stays.
  EXPECT_EQ(NotificationWith("line", b),
            "WARN 2018-03-02T15:10:57.123" + off + " [zol-alert-track] [node1] disk full");
  EXPECT_EQ(NotificationWith("message", b), "disk full");
  EXPECT_EQ(NotificationWith("json", b),
            "{\"version\":1,\"timeStamp\":\"2018-03-02T15:10:57.123456" + off +
                "\",\"level\":\"warn\",\"category\":\"system\",\"type\":\"base\",\"source\":\"zol-alert-track\","
                "\"message\":\"disk full\",\"properties\":{\"hostname\":\"node1\",\"mount\":\"/data\"}}");
}

// In both pairs the process zone differs from the record's. Converted to the process zone, 15:10
// at -05:00 would print as 20:10, and 15:10 at +05:30 as 04:40, so a formatter using local time
// fails.
INSTANTIATE_TEST_SUITE_P(TwoZones, LogGolden,
                         ::testing::Values(ZoneCase{"-05:00", "UTC0"}, ZoneCase{"+05:30", "EST5EDT"}));

// The logger writes through FormatTo; it must append exactly what Format
// gives, for records as the logger makes them and for odd ones.
TEST(LogFormat, FormatToAppendsWhatFormatGives) {
  // Record 0 stays the plain example; the others are each changed in their own way below, and a
  // failure names the index.
  std::vector<log::Payload> records(7, ExampleLog());
  records[1].TimeStamp = TimeStampNow();  // a stamp of the current second
  // In a stamp of this shape the first 26 characters are the date, the time and the six-digit
  // fraction, so only the offset is replaced.
  records[2].TimeStamp = TimeStampNow().substr(0, 26) + "+01:00";
  // In byte order "Z" comes before the underscore, so this key stands ahead of the location keys.
  records[3].Properties["Zone"] = "before the place";
  records[3].MessageKey = "app.hello";
  records[4].Properties.erase("_lineNumber_");
  records[4].MessageParameters.clear();
  records[5].Level = static_cast<log::Level>(9);  // refused by the JSON writer
  // A "Z" in place of the offset and no fraction at all is another valid shape of stamp.
  records[6].TimeStamp = "2018-03-02T15:10:57Z";
  records[6].Properties.clear();
  for (const auto& [name, f] : LogFormatters()) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      // The text already there has to survive; a formatter that assigned to `out` instead of
      // appending would lose it.
      std::string out = "before|";
      f->FormatTo(records[i], out);
      EXPECT_EQ(out, "before|" + f->Format(records[i])) << name << " record " << i;
    }
  }
}

TEST(LogFormat, MessageKeyLocationAndBaseSource) {
  log::Payload p = ExampleLog();
  // With a key that differs from the message, file, term and plain leave out [task:t1]; line still
  // prints it, and flatjson adds the key as messageId.
  p.MessageKey = "hello.id";
  EXPECT_EQ(LogWith("file", p), "2018-03-02T15:10:57.123456-05:00 INFO  [loader:42] [zol-ops-agent] - hello");
  EXPECT_EQ(LogWith("term", p), "INFO  2018-03-02 15:10:57.123 [zol-ops-agent] - hello");
  EXPECT_THAT(LogWith("line", p), HasSubstr("] - [task:t1] hello"));
  EXPECT_EQ(LogWith("plain", p), "I - hello");
  EXPECT_THAT(LogWith("flatjson", p), HasSubstr("\"message\": \"hello\",\n  \"messageId\": \"hello.id\",\n"));

  p.MessageKey = "hello";  // a key equal to the message keeps "plain" parameters
  EXPECT_EQ(LogWith("plain", p), "I - hello [task:t1]");

  log::Payload q = ExampleLog();
  // The location brackets stay when there is nothing to put in them. With a file but no line
  // number the colon stays too, as in [x.cpp:].
  q.Properties.clear();
  EXPECT_THAT(LogWith("line", q), HasSubstr(" INFO [] ["));
  EXPECT_THAT(LogWith("file", q), HasSubstr(" INFO  [] ["));
  q.Properties = {{"_sourceFile_", "x.cpp"}};
  EXPECT_THAT(LogWith("file", q), HasSubstr("[x.cpp:]"));

  log::Payload m = ExampleLog();
  // Given with b first but printed with a first: parameters come in key order. An empty value
  // still prints its key and colon.
  m.MessageParameters = {{"b", ""}, {"a", "a value longer than thirty-two bytes"}};
  EXPECT_EQ(LogWith("file", m), "2018-03-02T15:10:57.123456-05:00 INFO  [loader:42] [zol-ops-agent] - hello "
                                "[a:a value longer than thirty-two bytes b:]");

  // Slashes at the end do not count, so /a/b/ gives b. An empty source gives a dot, and one made
  // only of slashes gives a single slash.
  struct {
    const char* source;
    const char* base;
  } sources[] = {{"zol-ops", "zol-ops"}, {"/a/b/", "b"}, {"", "."}, {"///", "/"}, {"a//b//", "b"}};
  for (const auto& s : sources) {
    log::Payload r = ExampleLog();
    r.Source = s.source;
    EXPECT_THAT(LogWith("file", r), HasSubstr(std::string("] [") + s.base + "] - hello")) << s.source;
  }
}

TEST(LogFormat, LogfmtQuotesEmptyAndBlankValues) {
  log::Payload p = ExampleLog();
  // An empty value and one with a blank are put in quotes, a plain word is not. The message is
  // quoted even when it is one word.
  p.Properties = {{"e", ""}, {"b", "two words"}, {"n", "plain"}};
  p.MessageParameters = {{"q", "say \"hi\" now"}};
  p.Level = log::Level::warn;
  EXPECT_EQ(LogWith("logfmt", p),
            "timestamp=2018-03-02T15:10:57.123456-05:00 level=warn source=/opt/app/bin/zol-ops-agent message=\"hello\""
            " _b=\"two words\" _e=\"\" _n=plain q=\"say \"hi\" now\"");
}

TEST(LogFormat, UnreadableTimeStamp) {
  log::Payload p = ExampleLog();
  // The line, file and term formats put the current time in place of a stamp they cannot read,
  // while logfmt and template print the text as it stands.
  p.TimeStamp = "yesterday";
  const std::string today = core::Time::Now().Format("2006-01-02");
  EXPECT_THAT(LogWith("line", p), StartsWith(today + " "));
  EXPECT_THAT(LogWith("file", p), StartsWith(today + "T"));
  EXPECT_THAT(LogWith("term", p), StartsWith("INFO  " + today + " "));
  EXPECT_THAT(LogWith("logfmt", p), StartsWith("timestamp=yesterday level=info"));
  EXPECT_THAT(LogWith("template", p), StartsWith("INFO yesterday ["));
}

TEST(LogFormat, LevelNames) {
  // The file format fills names up to five places, so WARN and NONE end in a blank; plain shows
  // the first letter only. The last row's 9 lies outside the named levels and is shown as none.
  struct {
    log::Level level;
    const char* file;
    const char* plain;
  } rows[] = {{log::Level::trace, "TRACE", "T"}, {log::Level::debug, "DEBUG", "D"}, {log::Level::warn, "WARN ", "W"},
              {log::Level::error, "ERROR", "E"}, {log::Level::fatal, "FATAL", "F"}, {log::Level::none, "NONE ", "N"},
              {static_cast<log::Level>(9), "NONE ", "N"}};
  for (const auto& r : rows) {
    log::Payload p = ExampleLog();
    p.Level = r.level;
    EXPECT_THAT(LogWith("file", p), HasSubstr(std::string("-05:00 ") + r.file + " [")) << r.file;
    EXPECT_EQ(LogWith("plain", p), std::string(r.plain) + " - hello [task:t1]");
  }
}

TEST(LogTemplate, UserTemplatesAndFailures) {
  const log::Payload p = ExampleLog();
  // A map prints in brackets as key:value pairs in key order, and a missing key as <no value>.
  // levelColor gives the level in capitals, whether it is piped in or passed as an argument. In
  // the last row the blanks after the bracket stay, because trim marks only take white space
  // directly next to them.
  struct {
    const char* text;
    const char* want;
  } rows[] = {
      {"{{.Level}}|{{.Version}}|{{.MessageParameters}}|{{.Properties}}",
       "info|1|[task:t1]|[_lineNumber_:42, _sourceFile_:loader]"},
      {"{{ .MessageParameters.task }} {{ .Properties._sourceFile_ }} {{ .Properties.none }}", "t1 loader <no value>"},
      {"{{ timestamp .TimeStamp \"15:04 -0700\" }}", "15:10 -0500"},
      {"{{ .Level | levelColor }}: {{ levelColor \"error\" }}", "INFO: ERROR"},
      {"[{{- .Message -}}]  ", "[hello]  "},
  };
  for (const auto& r : rows) {
    auto [f, err] = NewLogTemplate(r.text);
    EXPECT_FALSE(err) << r.text << ": " << err.text();
    // This formatter is not in a registry, so the environment that turns colour off has not
    // reached it.
    f->SetColor(false);
    EXPECT_EQ(f->Format(p), r.want) << r.text;
  }

  // A template that does not parse is reported at once, yet a usable formatter comes back with the
  // error, and its output tells what is wrong.
  auto [bad, err] = NewLogTemplate("{{ .Message ");
  ASSERT_TRUE(err);
  ASSERT_NE(bad, nullptr);
  EXPECT_THAT(bad->Format(p), StartsWith("invalid template: [template: logTemplate-"));
  EXPECT_THAT(bad->Format(p), HasSubstr("] for &{"));

  // An unknown field gets through parsing and fails only when a record is formatted, so there is
  // no error here and the output names the field.
  auto [runFail, err2] = NewLogTemplate("{{ .Nope }}");
  EXPECT_FALSE(err2);
  EXPECT_THAT(runFail->Format(p), StartsWith("invalid template: ["));
  EXPECT_THAT(runFail->Format(p), HasSubstr("Nope"));
}

// --- Event, raw, metric and ledger formatters ----------------------------------

metric::Payload ExampleMetric() {
  metric::Payload m;
  m.Version = 1;
  m.CollectorName = "cpu collector";
  m.CollectorVersion = "1.0.0";
  m.TimeStamp = "2018-03-02T15:10:57.123456-05:00";
  // The list is optional; this gives the payload an empty one to add to.
  m.Measurements.emplace();
  auto& cpu = m.AddMeasurement("cpu", "host1");
  // percent and none are the two units the line format rewrites, to a % sign and to nothing.
  cpu.AddMetric("user", "percent", "gauge", 0, 5.0);
  cpu.AddMetric("system", "none", "gauge", 0, 1.5);
  return m;
}

TEST(MetricFormat, PropertyAndLine) {
  const metric::Payload m = ExampleMetric();
  // A value of 5.0 prints without its fraction.
  EXPECT_EQ(Lookup(MetricFormatters(), "property")->Format(m), "cpu__host1__user=5\ncpu__host1__system=1.5");
  EXPECT_EQ(Lookup(MetricFormatters(), "line")->Format(m),
            "2018-03-02T15:10:57.123-05:00 [cpu:host1] user=5 %\n"
            "2018-03-02T15:10:57.123-05:00 [cpu:host1] system=1.5");

  metric::Payload empty = ExampleMetric();
  // An unset list is not an error: both text formats then give an empty string.
  empty.Measurements.reset();
  EXPECT_EQ(Lookup(MetricFormatters(), "property")->Format(empty), "");
  EXPECT_EQ(Lookup(MetricFormatters(), "line")->Format(empty), "");
}

TEST(MetricFormat, ValuesReadFromJsonAndUnits) {
  metric::Payload m;
  ASSERT_TRUE(m.UnmarshalJSON(R"({"version":1,"collectorName":"c","collectorVersion":"1","timeStamp":"bad",
    "measurements":[{"resourceType":"disk","resourceId":"/","metrics":[
      {"name":"big","unit":"bytes","type":"g","detailLevel":0,"value":1000000},
      {"name":"small","unit":"","type":"g","detailLevel":0,"value":0.000015},
      {"name":"txt","unit":"none","type":"g","detailLevel":0,"value":"ok"}]}]})"));
  // Large and small numbers come out in exponent form, 1000000 as 1e+06 and 0.000015 as 1.5e-05,
  // and a text value without quotes.
  const std::string out = Lookup(MetricFormatters(), "line")->Format(m);
  EXPECT_THAT(out, HasSubstr("] big=1e+06 bytes\n"));
  EXPECT_THAT(out, HasSubstr("] small=1.5e-05 \n"));  // an empty unit keeps its blank
  EXPECT_THAT(out, ::testing::EndsWith("] txt=ok"));
  // The time stamp does not read: the current time stands in.
  EXPECT_THAT(out, StartsWith(core::Time::Now().Format("2006-01-02T")));
}

// The error form is valid JSON whatever the error text holds.
TEST(FormatErrorForm, IsEscapedJson) {
  for (std::string_view text : {"plain", "…[a\"b]", "back\\slash", "line\nend\ttab", "<&>", "bad \xff byte"}) {
    std::string form = JSONErrorForm(text);
    auto j = core::ParseJson(form);
    ASSERT_TRUE(j) << form << ": " << j.error().text();
    std::string want(text);
    // The byte 0xFF cannot occur in UTF-8; it comes back as the replacement character U+FFFD,
    // whose three bytes stand here.
    if (want.find('\xff') != std::string::npos) want.replace(want.find('\xff'), 1, "\xEF\xBF\xBD");
    EXPECT_EQ((*j)["error"].get<std::string>(), want) << form;
    // Parsing does not see blanks between tokens, so the fixed opening is compared as text.
    EXPECT_EQ(form.rfind("{ \"error\": \"", 0), 0u) << form;
  }
  EXPECT_EQ(JSONErrorForm("a\"b"), R"({ "error": "a\"b" })");
}

// The kept corpus of the log template fuzz target, replayed: every template
// formats or reports its error, never a crash.
TEST(LogTemplateFuzzCorpus, Replays) {
  auto files = ztest::CorpusFiles("common/event/format/fuzz/corpus/common_event_format_logtemplate_fuzz");
  // With no files the loop below would pass without testing anything.
  EXPECT_FALSE(files.empty());
  for (const auto& [path, bytes] : files) {
    SCOPED_TRACE(path);
    fuzz::LogTemplateOne(bytes);
  }
}

TEST(MetricFormat, JsonForms) {
  const metric::Payload m = ExampleMetric();
  // Comparing with the payload's own marshalled text keeps this test right when the payload gains
  // a member.
  EXPECT_EQ(Lookup(MetricFormatters(), "json")->Format(m), *m.MarshalJSON(false));
  EXPECT_EQ(Lookup(MetricFormatters(), "pretty")->Format(m), *m.MarshalJSON(true));
  metric::Payload nan = ExampleMetric();
  // NaN has no JSON form, so marshalling fails and the formatter falls back to the error form.
  nan.AddMeasurement("x", "y").AddMetric("n", "", "", 0, std::nan(""));
  EXPECT_THAT(Lookup(MetricFormatters(), "json")->Format(nan), StartsWith("{ \"error\": \""));
  EXPECT_THAT(Lookup(MetricFormatters(), "json")->Format(nan), ::testing::EndsWith("\" }"));

  ledger::Payload l;
  l.Version = 1;
  l.StartTime = l.EndTime = "2018-03-02T15:10:57.123456-05:00";
  l.Customer.SiteID = "s1";
  l.Items.emplace();
  EXPECT_EQ(Lookup(LedgerFormatters(), "json")->Format(l), *l.MarshalJSON(false));
  EXPECT_THAT(Lookup(LedgerFormatters(), "pretty")->Format(l), StartsWith("{\n  \"version\": 1,\n"));
}

ZOLEvent EventAround(PayloadPtr p) {
  auto e = New(std::move(p));
  EXPECT_TRUE(e);
  ZOLEvent ev = *e;
  // Whatever New put into these members is replaced by fixed values, so that whole texts can be
  // compared. Version, type and payload type stay as New set them. One caller passes a null
  // payload, so New has to accept that too.
  ev.ID = "00000000-0000-4000-8000-000000000000";
  ev.TimeStamp = "2018-03-02T15:10:57.123456-05:00";
  ev.User = "ops";
  ev.Headers = {{"__tenant", "provider"}, {"zol-event-source", "ops"}};
  return ev;
}

TEST(EventFormat, JsonPrettyAndRaw) {
  const ZOLEvent e = EventAround(std::make_shared<metric::Payload>(ExampleMetric()));
  const std::string json = Lookup(EventFormatters(), "json")->Format(e);
  EXPECT_EQ(json.find('\n'), std::string::npos);
  EXPECT_THAT(json, StartsWith("{\"version\":2,\"id\":\"00000000-0000-4000-8000-000000000000\",\"type\":\"metric\""));
  EXPECT_THAT(Lookup(EventFormatters(), "pretty")->Format(e), StartsWith("{\n  \"version\": 2,\n  \"id\": "));
  // The expected text stops where the payload's own String text begins.
  EXPECT_THAT(Lookup(EventFormatters(), "raw")->Format(e),
              StartsWith("&{2 00000000-0000-4000-8000-000000000000 metric application/vnd.zol.event.metric;version=1 "
                         "2018-03-02T15:10:57.123456-05:00 ops map[__tenant:provider zol-event-source:ops] &{"));

  const RawFormatter* pretty = Lookup(RawFormatters(), "pretty");
  EXPECT_EQ(pretty->FormatRaw("not json {"), "not json {");
  // Re-indenting keeps b before a and the number as 2.50; a pass through sorted members and
  // doubles would lose both.
  EXPECT_EQ(pretty->FormatRaw(R"({"b":1,"a":[2.50,"x"]})"), "{\n  \"b\": 1,\n  \"a\": [\n    2.50,\n    \"x\"\n  ]\n}");
  EXPECT_EQ(Lookup(RawFormatters(), "json")->FormatRaw(R"({"b": 1})"), R"({"b": 1})");
  EXPECT_EQ(Lookup(RawFormatters(), "raw")->FormatRaw("\x01 bytes"), "\x01 bytes");
}

// The compact envelope writer gives MarshalJSON's bytes and errors, with
// one payload writer kept over envelopes of every shape.
TEST(EventFormat, CompactEnvelopeIsTheMarshalledText) {
  // The change is made after the fixed values are set, so a case can overwrite any of them.
  auto withPayload = [](PayloadPtr p, auto change) {
    ZOLEvent e = EventAround(std::move(p));
    change(e);
    return e;
  };
  auto metric = [] { return std::make_shared<metric::Payload>(ExampleMetric()); };
  auto app = [](JSONValue body) { return std::make_shared<ApplicationPayload>("app", "application/x", std::move(body)); };
  auto nan = ExampleMetric();
  // The value sits inside the nested lists, so the failure comes from within the payload and not
  // from the envelope.
  nan.Measurements->front().Metrics->front().Value = std::nan("");
  const ZOLEvent cases[] = {
      EventAround(metric()),
      // Texts that need escaping in every member and header.
      withPayload(metric(), [](ZOLEvent& e) {
        e.ID = "a\"b\\c";
        e.User = "\x01\n\u00e9";
        // U+2028 is a line separator that JSON allows unescaped but some writers escape; the two
        // writers compared here have to treat it alike.
        e.Headers["k\"ey"] = "v\u2028al";
        // A negative number checks that the sign is written too.
        e.Version = -7;
      }),
      withPayload(metric(), [](ZOLEvent& e) { e.Headers.clear(); }),
      withPayload(nullptr, [](ZOLEvent&) {}),
      withPayload(app(JSONValue::parse(R"({"n":12345678901234567890,"s":"x"})")), [](ZOLEvent&) {}),
      // Refused: a body that is no object, a number with no JSON form.
      withPayload(app(JSONValue::array({1, 2})), [](ZOLEvent&) {}),
      withPayload(std::make_shared<metric::Payload>(nan), [](ZOLEvent&) {}),
  };
  // Text left over from one envelope would show in the next if the writer were not reset.
  core::JsonWriter payload;
  for (const ZOLEvent& e : cases) {
    auto want = e.MarshalJSON(false);
    std::string got = "kept ";
    auto r = AppendCompactEnvelope(got, e, payload);
    // This has to stop the test on a mismatch, since the lines below read the error or the text
    // according to which of the two `want` holds.
    ASSERT_EQ(static_cast<bool>(r), static_cast<bool>(want)) << (want ? *want : want.error().text());
    if (!want) {
      EXPECT_EQ(r.error().text(), want.error().text());
      continue;
    }
    EXPECT_EQ(got, "kept " + *want);
    EXPECT_EQ(Lookup(EventFormatters(), "json")->Format(e), *want);
  }
}

TEST(EventFormat, FlatJson) {
  // The cast holds because the table's flatjson entry is a FlatJSONFormat; through that type one
  // object offers both Format and FormatRaw.
  const FlatJSONFormat* flat = static_cast<const FlatJSONFormat*>(Lookup(EventFormatters(), "flatjson"));
  const ZOLEvent m = EventAround(std::make_shared<metric::Payload>(ExampleMetric()));
  // For a payload other than a log only the envelope and an error member remain, in key order.
  // Header names get the prefix header_, so __tenant shows as header___tenant.
  EXPECT_EQ(flat->Format(m),
            "{\n  \"error\": \"metric does not support flat paylaod format\",\n"
            "  \"eventId\": \"00000000-0000-4000-8000-000000000000\",\n"
            "  \"eventTimeStamp\": \"2018-03-02T15:10:57.123456-05:00\",\n  \"eventType\": \"metric\",\n"
            "  \"eventUser\": \"ops\",\n  \"eventVersion\": 2,\n  \"header___tenant\": \"provider\",\n"
            "  \"header_zol-event-source\": \"ops\"\n}");

  const ZOLEvent l = EventAround(std::make_shared<log::Payload>(ExampleLog()));
  const std::string text = flat->Format(l);
  EXPECT_THAT(text, HasSubstr("\"eventType\": \"log\",\n"));
  EXPECT_THAT(text, HasSubstr("\"param_task\": \"t1\",\n  \"prop__lineNumber_\": \"42\",\n"));
  // This is the log record's own version, not the event's, which stands under eventVersion.
  EXPECT_THAT(text, HasSubstr("\"version\": 1\n}"));

  EXPECT_EQ(flat->FormatRaw("no event"), "no event");
  auto raw = l.MarshalJSON(false);
  ASSERT_TRUE(raw);
  // The raw entry is a separate object that parses the bytes first, so equal text shows that
  // nothing the format prints is lost on the way.
  EXPECT_EQ(Lookup(RawFormatters(), "flatjson")->FormatRaw(*raw), text);
}

// --- Notification formatters ---------------------------------------------------

TEST(NotificationFormat, LevelsHostnameAndRecordKinds) {
  notification::BasePayload b = ExampleNotification();
  b.Level = notification::Level::alert;
  // Five letters fill the field, so no blank comes before them.
  EXPECT_THAT(NotificationWith("block", b), StartsWith("[alert] "));
  EXPECT_THAT(NotificationWith("line", b), StartsWith("ALERT "));
  b.Level = notification::Level::info;
  EXPECT_THAT(NotificationWith("block", b), StartsWith("[ info] "));
  b.Properties.clear();
  b.Message.clear();
  // Without a hostname the brackets stay empty, and the blank before the message stays when there
  // is no message. The block format drops those lines altogether.
  EXPECT_THAT(NotificationWith("line", b), ::testing::EndsWith("[zol-alert-track] [] "));
  EXPECT_THAT(NotificationWith("block", b), ::testing::EndsWith("\tbase\n\tzol-alert-track"));

  notification::ThresholdPayload t;
  // Assigns only the base part; the threshold members are set apart from it below.
  static_cast<notification::BasePayload&>(t) = ExampleNotification();
  t.Type = "threshold";
  t.Threshold.MetricName = "used";
  // A plain record of the same type: the three text formats have to print both alike, since only
  // the JSON forms show the threshold.
  notification::BasePayload same = ExampleNotification();
  same.Type = "threshold";
  for (const char* name : {"block", "line", "message"})
    EXPECT_EQ(NotificationWith(name, t), NotificationWith(name, same)) << name;
  EXPECT_THAT(NotificationWith("json", t), HasSubstr("\"threshold\":{\"metricName\":\"used\""));
  EXPECT_THAT(NotificationWith("pretty", t), HasSubstr("\n  \"threshold\": {\n"));

  notification::BasePayload bad = ExampleNotification();
  // An unreadable stamp gives way to the current time here as well.
  bad.TimeStamp = "soon";
  EXPECT_THAT(NotificationWith("line", bad), StartsWith("WARN " + core::Time::Now().Format("2006-01-02T")));
}

// --- Colour ----------------------------------------------------------------------

// Runs this test program again as a child with `env` set, its standard output
// on a pseudo-terminal (or a pipe), and returns what the child test printed
// between the markers.
std::string RunChild(const std::vector<std::pair<std::string, std::string>>& env, bool terminal) {
  int out = -1;
  pid_t pid;
  if (terminal) {
    struct termios raw {};
    // Without raw mode the terminal would turn each line end into a carriage return and line end,
    // and the texts would not match.
    cfmakeraw(&raw);
    pid = forkpty(&out, nullptr, &raw, nullptr);
  } else {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    pid = fork();
    if (pid == 0) {
      // The pipe takes the place of standard output, after which neither original descriptor is
      // needed.
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
    } else {
      // While the parent held the writing end open, read would not report the end of the pipe.
      close(fds[1]);
      out = fds[0];
    }
  }
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    setenv("ZOL_COLOR_CHILD", "1", 1);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    // A fork alone is not enough: the copy would keep the tables and the terminal answer this
    // process already has. Starting the program anew runs its static initializers again with the
    // changed environment.
    execl("/proc/self/exe", "format_test", "--gtest_filter=ColorChild.Print", static_cast<char*>(nullptr));
    // Reached only when execl fails; _exit leaves without running the exit handlers inherited from
    // the parent.
    _exit(127);
  }
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    struct pollfd pfd {out, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) break;
    // Waits at most half a second at a time, so the deadline is looked at even when the child
    // writes nothing.
    if (poll(&pfd, 1, 500) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out, buf, sizeof buf);
    if (n <= 0) break;  // EIO on the terminal, EOF on the pipe
    got.append(buf, static_cast<std::size_t>(n));
  }
  close(out);
  // The output has ended or the time is up; the kill makes sure that waitpid returns and leaves no
  // process behind.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  auto b = got.find("<<<");
  auto e = got.find(">>>");
  // The test framework prints lines of its own around the markers. When a marker is missing, all
  // that was read goes into the failure text.
  if (b == std::string::npos || e == std::string::npos) return "no output: " + got;
  // Each marker is three characters long.
  return got.substr(b + 3, e - b - 3);
}

TEST(ColorChild, Print) {
  if (std::getenv("ZOL_COLOR_CHILD") == nullptr) GTEST_SKIP() << "runs as a child of the colour tests";
  std::string out = "<<<";
  // Both flags are reported before SetColor below changes them.
  out += std::string("default=") + (ColorDefault ? "on" : "off") + "\n";
  auto* term = Lookup(LogFormatters(), "term");
  out += std::string("term=") + (dynamic_cast<ColorFormatter*>(term)->IsColor() ? "on" : "off") + "\n";
  // With colour forced on in these formatters, only the terminal check in Colorize still decides
  // whether escape codes appear.
  for (auto* c : {dynamic_cast<ColorFormatter*>(term), dynamic_cast<ColorFormatter*>(Lookup(LogFormatters(), "template")),
                  dynamic_cast<ColorFormatter*>(Lookup(NotificationFormatters(), "line")),
                  dynamic_cast<ColorFormatter*>(Lookup(NotificationFormatters(), "block"))})
    c->SetColor(true);
  out += term->Format(ExampleLog()) + "\n";
  // Made directly, because the table's file entry is created with colour off.
  out += LogFile(true).Format(ExampleLog()) + "\n";
  out += Lookup(LogFormatters(), "template")->Format(ExampleLog()) + "\n";
  out += NotificationWith("line", ExampleNotification()) + "\n";
  // Twenty characters, escape codes included: in colour 1 for the bracket, 5 and 4 for the codes,
  // 4 for warn, 2 for the bracket and blank, then 2018. In plain text the first 8 are "[ warn] "
  // and 12 of the stamp follow.
  out += NotificationWith("block", ExampleNotification()).substr(0, 20) + "\n";
  std::cout << out << ">>>" << std::flush;
}

// In the first two lines the blank that fills INFO up to five places lies inside the colour codes.
// The block format leaves out its padding when it colours.
const std::string kColoured =
    "\x1b[32mINFO \x1b[0m 2018-03-02 15:10:57.123 [zol-ops-agent] - hello [task:t1]\n"
    "2018-03-02T15:10:57.123456-05:00 \x1b[32mINFO \x1b[0m [loader:42] [zol-ops-agent] - hello [task:t1]\n"
    "\x1b[32mINFO\x1b[0m 2018-03-02-15:10:57.123 [/opt/app/bin/zol-ops-agent] - hello\n"
    "\x1b[93mWARN\x1b[0m 2018-03-02T15:10:57.123-05:00 [zol-alert-track] [node1] disk full\n"
    "[\x1b[93mwarn\x1b[0m] 2018\n";

const std::string kPlain =
    "INFO  2018-03-02 15:10:57.123 [zol-ops-agent] - hello [task:t1]\n"
    "2018-03-02T15:10:57.123456-05:00 INFO  [loader:42] [zol-ops-agent] - hello [task:t1]\n"
    "INFO 2018-03-02-15:10:57.123 [/opt/app/bin/zol-ops-agent] - hello\n"
    "WARN 2018-03-02T15:10:57.123-05:00 [zol-alert-track] [node1] disk full\n"
    "[ warn] 2018-03-02T1\n";

TEST(Color, OnlyOnATerminalThatIsNotDumb) {
  // A dumb terminal and a pipe each suppress colour on their own. The flags read "on" in all three
  // runs, since suppression acts when text is coloured and does not change them.
  EXPECT_EQ(RunChild({{"TERM", "xterm"}}, true), "default=on\nterm=on\n" + kColoured);
  EXPECT_EQ(RunChild({{"TERM", "dumb"}}, true), "default=on\nterm=on\n" + kPlain);
  EXPECT_EQ(RunChild({{"TERM", "xterm"}}, false), "default=on\nterm=on\n" + kPlain);
}

TEST(Color, DefaultFromEnvironment) {
  // Letter case does not matter, but another word such as "no" leaves the default on.
  EXPECT_THAT(RunChild({{"TERM", "xterm"}, {"KIV_COLOR_ENABLE", "FALSE"}}, true),
              StartsWith("default=off\nterm=off\n"));
  EXPECT_THAT(RunChild({{"TERM", "xterm"}, {"KIV_COLOR_ENABLE", "no"}}, true), StartsWith("default=on\nterm=on\n"));
  // The template of "template" is read from the environment at start too.
  EXPECT_THAT(RunChild({{"TERM", "dumb"}, {"KIV_LOG_TEMPLATE_FORMAT", "<{{ .Message }}>"}}, true),
              HasSubstr("\n<hello>\n"));
}

}  // namespace
}  // namespace event::format
