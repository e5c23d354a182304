/*
 * Drives loggers from the call to the record and checks what comes out. A typical test sets
 * environment variables, builds a logger through the fixture, swaps its handlers for a Recorder
 * and then compares the payloads that Recorder copied. Tests of formats and writers send lines to
 * a string stream or captured standard error instead. The environment, the node-name source and
 * the translation catalogs are shared by the whole process: the fixture resets the first two
 * around each test, while catalog entries stay, so each test that adds one uses its own logtest
 * key. Level variables have to be set before the logger is built.
 */
#include "common/logging/logging.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/core/env.h"
#include "common/event/event.h"
#include "common/service/identity.h"
#include "common/translate/translate.h"

namespace logging {
namespace {

using ::testing::HasSubstr;

// Sets or clears environment variables for one test, telling the caches of
// environment values.
class EnvGuard {
 public:
  // No value unsets the variable, whereas an empty string sets it to empty; the level table tests
  // both.
  void Set(const char* name, std::optional<std::string> value) {
    // Only the first call for a name saves the old value. SetUp clears KIV_LOG_LEVEL and a test
    // may then set it to "debug"; without this check the second call would save the cleared state
    // and the value from before the test would be lost.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      // Copied into a string before the change below, because setenv and unsetenv may invalidate
      // the pointer getenv returned.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) setenv(name, value->c_str(), 1); else unsetenv(name);
    core::EnvironmentChanged();
  }
  // Runs after TearDown, since the guard is a member of the fixture. The caches are told once,
  // after all the values are back.
  ~EnvGuard() {
    for (const auto& [k, v] : saved_) {
      if (v) setenv(k.c_str(), v->c_str(), 1); else unsetenv(k.c_str());
    }
    core::EnvironmentChanged();
  }

 private:
  // Values from before the first Set; nullopt means the variable did not exist and has to be unset
  // again.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Keeps every payload it is given; fails when told to.
class Recorder final : public Handler {
 public:
  explicit Recorder(std::string fail = "") : fail_(std::move(fail)) {}
  core::Result<void> Log(const event::log::Payload& p) override {
    // Kept as a copy, because the logger reuses its storage for the next record. It is stored
    // before the failure is returned, so a failing Recorder still shows that it was called.
    got.push_back(p);
    if (!fail_.empty()) return core::Error::New(fail_);
    return core::Ok();
  }
  std::vector<event::log::Payload> got;

 private:
  // Text of the error to return; empty means Log succeeds.
  std::string fail_;
};

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed name with an empty error, so that consulNodeName can be compared exactly.
    event::SetNodeNameSource([] { return std::pair<std::string, core::Error>("node1", core::Error()); });
    // Clears whatever the calling shell has set, so each test starts from the defaults: enabled,
    // level info, file format.
    for (const char* v : {"KIV_LOG_ENABLE", "KIV_LOG_LEVEL", "KIV_LOG_FORMAT"}) env.Set(v, std::nullopt);
  }
  void TearDown() override { event::SetNodeNameSource(nullptr); }

  // A logger from the current environment whose only handler records.
  std::shared_ptr<Logger> Recorded(std::shared_ptr<Recorder>& rec) {
    // The logger takes its gates from the environment here, so a test that wants another level has
    // to call env.Set first.
    auto l = New("/opt/app/bin/test-source");
    rec = std::make_shared<Recorder>();
    l->SetHandlers({rec});
    return l;
  }

  EnvGuard env;
};

// The rows show that level names ignore case and that an unknown or empty one means info. For the
// enable variable, "false" in either case closes all levels, even with level debug, while "0" and
// "no" leave the logger on.
TEST_F(LoggingTest, EnvironmentGates) {
  struct {
    std::optional<std::string> enable, level;
    bool debug, info, warn, fatal;
  } rows[] = {
      {std::nullopt, std::nullopt, false, true, true, true},
      {std::nullopt, "DEBUG", true, true, true, true},
      {std::nullopt, "verbose", false, true, true, true},
      {std::nullopt, "", false, true, true, true},
      {std::nullopt, "trace", true, true, true, true},
      {std::nullopt, "Warn", false, false, true, true},
      {std::nullopt, "fatal", false, false, false, true},
      {std::nullopt, "none", false, false, false, false},
      {"FALSE", "debug", false, false, false, false},
      {"false", std::nullopt, false, false, false, false},
      {"0", std::nullopt, false, true, true, true},
      {"no", std::nullopt, false, true, true, true},
  };
  for (const auto& r : rows) {
    env.Set("KIV_LOG_ENABLE", r.enable);
    env.Set("KIV_LOG_LEVEL", r.level);
    std::shared_ptr<Recorder> rec;
    // A fresh logger for each row, built after both variables are set.
    auto l = Recorded(rec);
    l->Debug("d");
    l->DebugX("dx", {});
    l->Debugf("df %d", 1);
    l->Info("i");
    l->Warn("w");
    l->Fatal("f");
    std::vector<std::string> got;
    for (const auto& p : rec->got) got.push_back(p.Message);
    std::vector<std::string> want;
    // One gate covers Debug, DebugX and Debugf. The row "Warn" adds nothing here or for info and
    // ends up wanting {"w", "f"}.
    if (r.debug) want.insert(want.end(), {"d", "dx", "df 1"});
    if (r.info) want.push_back("i");
    if (r.warn) want.push_back("w");
    if (r.fatal) want.push_back("f");
    EXPECT_EQ(got, want) << r.enable.value_or("<unset>") << " / " << r.level.value_or("<unset>");
  }
}

// Unlike level names, format names are case-sensitive: "JSON" falls back to the file format just
// as "bogus" does.
TEST_F(LoggingTest, FormatFromEnvironment) {
  struct {
    std::optional<std::string> value;
    const char* name;
  } rows[] = {{std::nullopt, "file"}, {"json", "json"}, {"logfmt", "logfmt"}, {"JSON", "file"}, {"bogus", "file"}};
  for (const auto& r : rows) {
    env.Set("KIV_LOG_FORMAT", r.value);
    auto l = New("x");
    // Looks at the handlers New installs itself, which is why Recorded is not used here.
    auto hs = l->Handlers();
    ASSERT_EQ(hs.size(), 1u);
    auto* w = dynamic_cast<WriterHandler*>(hs[0].get());
    ASSERT_NE(w, nullptr);
    // Compares pointers: the handler must hold the very formatter the registry returns for that
    // name.
    EXPECT_EQ(w->formatter(), event::format::Lookup(event::format::LogFormatters(), r.name))
        << r.value.value_or("<unset>");
  }
}

TEST_F(LoggingTest, PayloadOfAnUntranslatedMessage) {
  std::shared_ptr<Recorder> rec;
  auto l = Recorded(rec);
  // The logging call has to stay on the very next line, or the expected line number is wrong.
  const int line = __LINE__ + 1;
  l->Info("no.such.message", 7, std::string("text"));
  ASSERT_EQ(rec->got.size(), 1u);
  const auto& p = rec->got[0];
  EXPECT_EQ(p.Version, 1);
  EXPECT_EQ(p.Level, event::log::Level::info);
  EXPECT_EQ(p.Source, "/opt/app/bin/test-source");
  EXPECT_EQ(p.Message, "no.such.message");
  // Without a catalog entry the id itself becomes the message and the key stays empty; the
  // arguments are still kept as p1 and p2.
  EXPECT_EQ(p.MessageKey, "");
  EXPECT_EQ(p.MessageParameters, (event::log::Parameters{{"p1", "7"}, {"p2", "text"}}));
  EXPECT_EQ(p.Properties.at("_sourceFile_"), "logging_test.cpp");
  EXPECT_EQ(p.Properties.at("_lineNumber_"), std::to_string(line));
  EXPECT_EQ(p.Properties.at("consulNodeName"), "node1");
  EXPECT_TRUE(p.Properties.count("hostname"));
  EXPECT_TRUE(event::IsEventTimeStamp(p.TimeStamp)) << p.TimeStamp;
  EXPECT_TRUE(p.Validate()) << p.Validate().error().text();
}

TEST_F(LoggingTest, PositionalParametersOfEveryKindKeepTheirTexts) {
  ASSERT_TRUE(translate::Add({{"GoMessages.properties", "logtest.kinds={{ .p1 }}|{{ .p3 }}|{{ .p4 }}|{{ .p8 }}\n"}}));
  std::shared_ptr<Recorder> rec;
  auto l = Recorded(rec);
  // A null C string must become an empty text, seen as nothing between the second and third bar of
  // the message.
  const char* none = nullptr;
  char buffer[] = "buf";
  // The view ends after "viewed" with no terminator there; code that ignored its length would read
  // on into " text".
  const std::string_view view = std::string_view("viewed text").substr(0, 6);
  // The last argument is the largest 64-bit unsigned value, which would come out as -1 if it
  // passed through a signed type.
  l->Info("logtest.kinds", -5, 7u, "lit", none, view, true, 2.5, buffer, std::uint64_t{18446744073709551615u});
  ASSERT_EQ(rec->got.size(), 1u);
  EXPECT_EQ(rec->got[0].MessageParameters,
            (event::log::Parameters{{"p1", "-5"}, {"p2", "7"}, {"p3", "lit"}, {"p4", ""}, {"p5", "viewed"},
                                    {"p6", Value(true).text()}, {"p7", Value(2.5).text()}, {"p8", "buf"},
                                    {"p9", "18446744073709551615"}}));
  EXPECT_EQ(rec->got[0].Message, "-5|lit||buf");
}

TEST_F(LoggingTest, AParameterKeepsItsKindWhenTheKindBeforeItDiffered) {
  // The values of a key are refilled in place from record to record; a key
  // that held a number and now holds a text (or the other way round, or a
  // text of the same length) must reach the catalogs as what it is now.
  ASSERT_TRUE(translate::Add({{"GoMessages.properties", "logtest.hex={{ printf \"%x\" .p1 }}\n"}}));
  std::shared_ptr<Recorder> rec;
  auto l = Recorded(rec);
  l->Info("logtest.hex", 255);
  l->Info("logtest.hex", "ab");
  l->Info("logtest.hex", std::string("cd"));
  l->Info("logtest.hex", 255u);
  l->Info("logtest.hex", -1L);
  l->Info("logtest.hex", std::string_view("xyz"));
  l->Info("logtest.hex", 4294967295u);
  l->Info("logtest.hex", 17);
  // The -1 must stay signed and print as -1, while 4294967295 must stay unsigned and print as
  // ffffffff.
  const std::pair<const char*, const char*> want[] = {{"255", "ff"}, {"ab", "6162"},  {"cd", "6364"},
                                                      {"255", "ff"}, {"-1", "-1"},    {"xyz", "78797a"},
                                                      {"4294967295", "ffffffff"}, {"17", "11"}};
  ASSERT_EQ(rec->got.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(rec->got[i].MessageParameters, (event::log::Parameters{{"p1", want[i].first}})) << i;
    EXPECT_EQ(rec->got[i].Message, want[i].second) << i;
  }
}

TEST_F(LoggingTest, OnePlaceLoggingAgainSeesNewDefaults) {
  // The properties of a place are kept between its records; a changed host
  // name or node-name source still reaches the very next record.
  std::shared_ptr<Recorder> rec;
  auto l = Recorded(rec);
  env.Set("KIV_HOSTNAME", "host-a");
  // All four rounds log from one source line. Round 0 sees host-a and node1, round 1 host-b and
  // node1, round 2 host-b and node2, and round 3 changes nothing, so the kept properties must
  // still hold the latest values.
  for (int i = 0; i < 4; ++i) {
    if (i == 1) {
      env.Set("KIV_HOSTNAME", "host-b");
    }
    if (i == 2) event::SetNodeNameSource([] { return std::pair<std::string, core::Error>("node2", core::Error()); });
    l->Info("logtest.again", i);
  }
  // A second place, which must get its own line number but the same current defaults. The line
  // after this call computes that number, so the two must stay adjacent.
  l->Info("logtest.elsewhere");
  const int elsewhere = __LINE__ - 1;
  ASSERT_EQ(rec->got.size(), 5u);
  const std::pair<const char*, const char*> want[] = {
      {"host-a", "node1"}, {"host-b", "node1"}, {"host-b", "node2"}, {"host-b", "node2"}, {"host-b", "node2"}};
  for (std::size_t i = 0; i < rec->got.size(); ++i) {
    EXPECT_EQ(rec->got[i].Properties.at("hostname"), want[i].first) << i;
    EXPECT_EQ(rec->got[i].Properties.at("consulNodeName"), want[i].second) << i;
    // Host name, node name, source file and line number: a refresh must replace entries, not add
    // to them.
    EXPECT_EQ(rec->got[i].Properties.size(), 4u) << i;
  }
  EXPECT_EQ(rec->got[3].Properties.at("_lineNumber_"), rec->got[0].Properties.at("_lineNumber_"));
  EXPECT_EQ(rec->got[4].Properties.at("_lineNumber_"), std::to_string(elsewhere));
}

TEST_F(LoggingTest, TranslatedMessageAndNamedParameters) {
  ASSERT_TRUE(translate::Add({{"GoMessages.properties", "logtest.saved=saved {{ .name }} ({{ .count }} tasks)\n"}}));
  std::shared_ptr<Recorder> rec;
  auto l = Recorded(rec);
  l->InfoX("logtest.saved", {{"name", "main"}, {"count", 3}});
  // No parameters this time: the template must show <no value> and not the "main" and 3 of the
  // record before.
  l->Info("logtest.saved");
  ASSERT_EQ(rec->got.size(), 2u);
  EXPECT_EQ(rec->got[0].Message, "saved main (3 tasks)");
  EXPECT_EQ(rec->got[0].MessageKey, "logtest.saved");
  EXPECT_EQ(rec->got[0].MessageParameters, (event::log::Parameters{{"count", "3"}, {"name", "main"}}));
  EXPECT_EQ(rec->got[1].Message, "saved <no value> (<no value> tasks)");
}

TEST_F(LoggingTest, ConsecutiveAndNestedRecordsKeepOnlyTheirOwnParts) {
  // Records are built in storage kept between messages; nothing of one may
  // reach the next, nor a record logged from inside a handler.
  ASSERT_TRUE(translate::Add({{"GoMessages.properties", "logtest.three={{ .p1 }}-{{ .p2 }}-{{ .p3 }}\n"}}));
  std::shared_ptr<Recorder> inner;
  auto innerLog = Recorded(inner);
  // Logs through another logger while its own record is still being handled, on the same thread.
  struct Nesting final : Handler {
    Logger* log = nullptr;
    std::vector<event::log::Payload> got;
    core::Result<void> Log(const event::log::Payload& p) override {
      // Stored first, because the size check below uses it to log only for the first record; the
      // second then shows what a nested record may have left behind.
      got.push_back(p);
      if (got.size() == 1) log->Warn("inner.message", "x");
      return core::Ok();
    }
  };
  auto outer = New("outer");
  auto nesting = std::make_shared<Nesting>();
  // A plain pointer is enough, since innerLog lives until the test ends.
  nesting->log = innerLog.get();
  outer->SetHandlers({nesting});

  outer->Info("logtest.three", 1, 2, 3);
  // Has one parameter after a record with three, so leftovers of p2 or p3 would show. The default
  // source_location stands for no place.
  outer->InfoX(logging::Msg::At("plain", std::source_location()), {{"only", "one"}});
  ASSERT_EQ(nesting->got.size(), 2u);
  ASSERT_EQ(inner->got.size(), 1u);
  EXPECT_EQ(nesting->got[0].Message, "1-2-3");
  EXPECT_EQ(nesting->got[0].MessageKey, "logtest.three");
  EXPECT_EQ(nesting->got[0].Source, "outer");
  EXPECT_EQ(inner->got[0].Message, "inner.message");
  EXPECT_EQ(inner->got[0].MessageParameters, (event::log::Parameters{{"p1", "x"}}));
  EXPECT_EQ(inner->got[0].Source, "/opt/app/bin/test-source");
  EXPECT_EQ(inner->got[0].Level, event::log::Level::warn);
  const auto& second = nesting->got[1];
  EXPECT_EQ(second.Message, "plain");
  EXPECT_EQ(second.MessageKey, "");
  EXPECT_EQ(second.MessageParameters, (event::log::Parameters{{"only", "one"}}));
  EXPECT_EQ(second.Properties.count("_sourceFile_"), 0u);  // no place given
  EXPECT_EQ(second.Properties.count("_lineNumber_"), 0u);
  EXPECT_EQ(second.Properties.at("consulNodeName"), "node1");
}

TEST_F(LoggingTest, ARecordFromAThreadsLastDestructorsIsWhole) {
  std::shared_ptr<Recorder> rec;
  auto l = Recorded(rec);
  // Joining waits for the thread's thread_local destructors too, so both records are in before the
  // checks, and the captured raw pointer stays valid.
  std::thread([log = l.get()] {
    struct LogsWhenGone {
      Logger* log;
      ~LogsWhenGone() { log->Info("last.words", 1); }
    };
    // Made before the logger's own per-thread parts, so it goes after them.
    thread_local LogsWhenGone last{log};
    (void)last;
    // This first record creates the logger's per-thread parts. At thread exit they are destroyed
    // first, and then the destructor of last logs once more without them.
    log->Info("first", 2);
  }).join();
  ASSERT_EQ(rec->got.size(), 2u);
  EXPECT_EQ(rec->got[1].Message, "last.words");
  EXPECT_EQ(rec->got[1].MessageParameters, (event::log::Parameters{{"p1", "1"}}));
  EXPECT_EQ(rec->got[1].Properties.at("consulNodeName"), "node1");
  EXPECT_TRUE(event::IsEventTimeStamp(rec->got[1].TimeStamp)) << rec->got[1].TimeStamp;
}

TEST_F(LoggingTest, WriterHandlerLinesAfterALongOneAreWhole) {
  std::ostringstream out;
  auto l = New("src");
  l->SetHandlers({std::make_shared<WriterHandler>(std::make_shared<StreamWriter>(out), LogFormatterNamed("file"))});
  // Far longer than the two messages after it, so stale bytes in a reused line buffer would show
  // up in the short lines.
  const std::string big(100000, 'x');
  for (const std::string& m : {big, std::string("short"), std::string("s")}) l->Info(Msg::At(m, std::source_location()));
  std::istringstream in(out.str());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << out.str().size();
  // The time stamp takes 32 characters: 10 for the date, a T, 8 for the time, a dot with 6 digits,
  // and 6 for the offset. The fixed part adds 18, giving 100050 in all. The first brackets are
  // empty because no place was given.
  EXPECT_EQ(lines[0].size(), 32 + std::string(" INFO  [] [src] - ").size() + big.size());
  EXPECT_THAT(lines[1], ::testing::EndsWith(" INFO  [] [src] - short"));
  EXPECT_THAT(lines[2], ::testing::EndsWith(" INFO  [] [src] - s"));
  // The suffix check alone would miss extra bytes at the front; the length must be exactly 51.
  EXPECT_EQ(lines[2].size(), 32 + std::string(" INFO  [] [src] - s").size());
}

TEST_F(LoggingTest, DebugfFormatsTheMessageId) {
  env.Set("KIV_LOG_LEVEL", "debug");
  std::shared_ptr<Recorder> rec;
  auto l = Recorded(rec);
  // The arguments go into the message text itself, so none remain as parameters. %v writes a
  // duration in its short form, 1500 ms as 1.5s.
  l->Debugf("%d of %s took %v", 3, "x", std::chrono::milliseconds(1500));
  ASSERT_EQ(rec->got.size(), 1u);
  EXPECT_EQ(rec->got[0].Message, "3 of x took 1.5s");
  EXPECT_TRUE(rec->got[0].MessageParameters.empty());
  EXPECT_EQ(rec->got[0].MessageKey, "");
}

// Counts how often its text form is asked for.
struct Costly {
  std::string TextForm(bool) const {
    ++calls;
    return "costly";
  }
  // Counts over the whole process, so the exact values checked below hold only while no other test
  // logs a Costly.
  static inline int calls = 0;
};

TEST_F(LoggingTest, ClosedGateBuildsNothingAndLevelChangesAtRunTime) {
  std::shared_ptr<Recorder> rec;
  auto l = Recorded(rec);
  Costly c;
  // The default level is info, so this call must return before asking for the argument's text.
  l->Debug("d", c);
  EXPECT_EQ(Costly::calls, 0);
  EXPECT_FALSE(l->IsLogging(event::log::Level::debug));
  EXPECT_TRUE(l->IsLogging(event::log::Level::info));

  l->SetLevel(event::log::Level::debug);
  l->Debug("d", c);
  EXPECT_EQ(Costly::calls, 1);
  ASSERT_EQ(rec->got.size(), 1u);
  EXPECT_EQ(rec->got[0].MessageParameters.at("p1"), "costly");

  // Switching the logger off overrides the level, even for fatal; the count of one below shows
  // that nothing more was delivered.
  l->SetEnabled(false);
  EXPECT_FALSE(l->IsLogging(event::log::Level::fatal));
  l->Fatal("f");
  EXPECT_EQ(rec->got.size(), 1u);
}

TEST_F(LoggingTest, CountersAndFatalGoesOn) {
  env.Set("KIV_LOG_LEVEL", "trace");
  std::shared_ptr<Recorder> rec;
  auto l = Recorded(rec);
  l->Debug("a");
  l->Info("b");
  l->InfoX("c", {});
  l->Warn("d");
  l->Error("e");
  l->ErrorX("e2", {});
  l->Fatal("f");
  l->FatalX("g", {});
  l->Log(event::log::Level::trace, "t", {});
  // Reaching this line shows that Fatal and FatalX do not end the process.
  ASSERT_EQ(rec->got.size(), 9u);
  EXPECT_EQ(rec->got[6].Level, event::log::Level::fatal);
  LoggerMetrics m = l->Metrics();
  // The per-level counts below add up to 8; the ninth success is the trace record.
  EXPECT_EQ(m.SuccessCount, 9);
  EXPECT_EQ(m.FailureCount, 0);
  EXPECT_EQ(m.DebugCount, 1);
  EXPECT_EQ(m.InfoCount, 2);
  EXPECT_EQ(m.WarnCount, 1);
  EXPECT_EQ(m.ErrorCount, 2);
  EXPECT_EQ(m.FatalCount, 2);
}

TEST_F(LoggingTest, TwoFailingHandlersCountOneFailure) {
  auto l = New("src");
  auto bad1 = std::make_shared<Recorder>("boom one");
  auto good = std::make_shared<Recorder>();
  auto bad2 = std::make_shared<Recorder>("boom two");
  l->SetHandlers({bad1, good, bad2});
  ::testing::internal::CaptureStderr();
  l->Warn("w");
  std::string err = ::testing::internal::GetCapturedStderr();
  // Each failing handler gets its own line, in handler order, and neither stops the handlers after
  // it.
  EXPECT_EQ(err, "Handler error: boom one\nHandler error: boom two\n");
  EXPECT_EQ(good->got.size(), 1u);
  EXPECT_EQ(bad2->got.size(), 1u);
  LoggerMetrics m = l->Metrics();
  // Failures are counted per record, not per handler: two errors make one failure. The record
  // still counts as a warning but not as a success.
  EXPECT_EQ(m.FailureCount, 1);
  EXPECT_EQ(m.SuccessCount, 0);
  EXPECT_EQ(m.WarnCount, 1);
}

// A front end's wrapper: it takes the Msg itself, so the record names the
// wrapper's caller, through two layers.
std::shared_ptr<Logger> wrapped;
// Passing the Msg along keeps the place it was made with. A parameter of type const char* would
// make a new Msg here and record this line instead.
void Inner(Msg id, int v) { wrapped->Info(id, v); }
void Outer(Msg id, int v) { Inner(id, v); }

TEST_F(LoggingTest, WrappersRecordTheirCaller) {
  std::shared_ptr<Recorder> rec;
  wrapped = Recorded(rec);
  // The text turns into a Msg in the call to Outer, which must therefore stay on the next line.
  const int line = __LINE__ + 1;
  Outer("via.wrapper", 1);
  // The logger is held by a namespace-level pointer and would otherwise outlive the test; rec
  // keeps the recorder alive for the checks.
  wrapped.reset();
  ASSERT_EQ(rec->got.size(), 1u);
  EXPECT_EQ(rec->got[0].Properties.at("_sourceFile_"), "logging_test.cpp");
  EXPECT_EQ(rec->got[0].Properties.at("_lineNumber_"), std::to_string(line));
}

TEST_F(LoggingTest, WriterHandlerWritesOneLineAndReturnsWriteErrors) {
  std::ostringstream out;
  const auto* f = event::format::Lookup(event::format::LogFormatters(), "message");
  auto l = New("src");
  l->SetHandlers({std::make_shared<WriterHandler>(std::make_shared<StreamWriter>(out), f)});
  l->Info("first");
  l->Warn("second");
  // The "message" format gives just the text, and each record ends with one newline.
  EXPECT_EQ(out.str(), "first\nsecond\n");

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Closed before the writer gets it, so that writing fails. Nothing may open a file between here
  // and the Log call, or the number could be reused and the write might succeed.
  close(fds[1]);
  auto closed = std::make_shared<FdWriter>(fds[1]);
  close(fds[0]);
  WriterHandler h(closed, f);
  event::log::Payload p;
  // Calls the handler directly, because a logger prints a handler's error to standard error and
  // does not return it.
  auto r = h.Log(p);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("bad file descriptor"));
}

TEST_F(LoggingTest, StandardErrorInTheFileFormat) {
  auto l = New("/x/y/svc");
  ::testing::internal::CaptureStderr();
  l->Error("went.wrong", "disk");
  std::string err = ::testing::internal::GetCapturedStderr();
  // The expression must match the whole output, so a second line would fail. The source path is
  // shortened to svc in this format, though the payload keeps it in full.
  EXPECT_THAT(err, ::testing::MatchesRegex(
                       "[0-9-]+T[0-9:]+\\.[0-9]{6}[-+][0-9]{2}:[0-9]{2} ERROR \\[logging_test.cpp:[0-9]+\\] "
                       "\\[svc\\] - went.wrong \\[p1:disk\\]\n"));
}

TEST_F(LoggingTest, DefaultIsOneLoggerWithTheServiceID) {
  Logger& a = Default();
  Logger& b = Default();
  // Compares addresses, as two separate loggers with equal settings would not do.
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.Source(), service::ServiceID());
}

}  // namespace
}  // namespace logging
