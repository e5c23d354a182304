/*
 * Drives ConsumeCmd from outside: option lists go through ParseFlags, and whole runs read a pipe
 * in place of standard input. Results come back as the outcome or error, the text caught in string
 * streams and, where the output is long, a golden file. The order is the one a program must keep:
 * output stream and input descriptor are set first, then ParseFlags builds the handler, then Run
 * uses it. The last test skips ParseFlags and installs its own handler to reach the path where
 * Start fails.
 */
#include "eventsub/consumecmd.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/service/identity.h"
#include "eventsub/eventsub_testenv.h"
#include "testing/test_support.h"

namespace eventsub {
namespace {

// Envelopes as another program writes them: a log record, a metric, an
// alert, and a log record whose level no reader accepts.
const std::string kLog =
    R"({"version":2,"id":"4f0c5b8e-0001","type":"log","payloadType":"application/vnd.zol.event.log;version=1",)"
    R"("timeStamp":"2018-03-02T15:10:57.123456-05:00","user":"ops","headers":{"__tenant":"provider"},)"
    R"("payload":{"version":1,"timeStamp":"2018-03-02T15:10:57.123456-05:00","level":"warn",)"
    R"("source":"zol-ops-agent","message":"disk full"}})";
const std::string kMetric =
    R"({"version":2,"id":"4f0c5b8e-0002","type":"metric","payloadType":"application/vnd.zol.event.metric;version=1",)"
    R"("timeStamp":"2018-03-02T15:10:58.000001+00:00","user":"ops","headers":{},)"
    R"("payload":{"version":1,"collectorName":"disk","collectorVersion":"1.2","timeStamp":"2018-03-02T15:10:58.000001+00:00",)"
    R"("measurements":[{"resourceType":"fs","resourceId":"/var","metrics":[{"name":"used","unit":"percent",)"
    R"("type":"gauge","detailLevel":1,"value":87}]}]}})";
// The message holds <, > and &, which some JSON writers escape, and the two time stamps write the
// same half second as .5 and .500000, so the golden file pins how each form prints them.
const std::string kAlert =
    R"({"version":2,"id":"4f0c5b8e-0003","type":"notification",)"
    R"("payloadType":"application/vnd.zol.event.notification;version=1","timeStamp":"2018-03-02T15:11:00.5-05:00",)"
    R"("user":"ops","headers":{"zol-event-source":"ops"},"payload":{"version":1,)"
    R"("timeStamp":"2018-03-02T15:11:00.500000-05:00","level":"alert","category":"system","type":"base",)"
    R"("source":"ops","message":"db <down> & out"}})";
const std::string kBadLevel =
    R"({"version":2,"id":"4f0c5b8e-0004","type":"log","payloadType":"application/vnd.zol.event.log;version=1",)"
    R"("timeStamp":"2018-03-02T15:10:57.123456-05:00","payload":{"version":1,"level":"loud","message":"x"}})";

struct Parsed {
  core::Result<ParseOutcome> outcome;
  std::string out, err;
};

// Returns copies of both texts, since the streams end with this call while cmd lives on in the
// caller.
Parsed parse(ConsumeCmd& cmd, const std::vector<std::string>& args) {
  std::ostringstream out, err;
  cmd.Name = "zol-event-sub";
  cmd.Out = &out;
  cmd.Err = &err;
  auto r = cmd.ParseFlags(args);
  cmd.Out = &std::cout;  // the handler keeps its own stream; these go out of scope
  cmd.Err = &std::cerr;
  return {r, out.str(), err.str()};
}

TEST(ParseFlags, OutcomesAndMessages) {
  ztest::TempDir dir;
  // A regular file, for the row that passes a path which exists but is not a directory.
  const std::string file = dir.WriteFile("plain", "x");
  struct Row {
    std::vector<std::string> args;
    std::string error;  // "" when the outcome below is expected
    ParseOutcome outcome;
    std::string out;    // the start of standard output
  };
  // A row with an error text leaves its outcome as {}, which is not looked at. The pairs mark the
  // edges: "STDIN" is accepted while the format "PRETTY" is refused, and a -batchtime of 5s passes
  // while 3s falls below the minimum.
  const Row rows[] = {
      {{}, "", ParseOutcome::kExitOK, ""},
      {{"-source", "stdin", "left", "over"}, "", ParseOutcome::kExitOK, "Unknown argument(s): [left over]\n"},
      {{"-version"}, "", ParseOutcome::kExitOK, "Copyright"},
      {{"-bogus"}, "", ParseOutcome::kExitUsage, ""},
      {{"-h"}, "", ParseOutcome::kExitUsage, ""},
      {{"-timeout", "soon"}, "", ParseOutcome::kExitUsage, ""},
      {{"-source", "STDIN"}, "", ParseOutcome::kRun, ""},
      {{"-exchange", "zol.log", "-batchname", "b", "-batchtime", "5s", "-batchdir", dir.path()}, "",
       ParseOutcome::kRun, ""},
      {{"-array", "-arrays", "-source", "stdin"}, "Cannot specify both -array and -arrays", {}, ""},
      {{"-source", "kafka"}, "Invalid source [kafka]. Must be one of 'amqp' or 'stdin'", {}, ""},
      {{"-source", "stdin", "-format", "PRETTY"}, "invalid format: [PRETTY]", {}, ""},
      {{"-format", "json"}, "The -exchange parameter is required for AMQP", {}, ""},
      {{"-exchange", "zol.log", "-batchname", "b"}, "-batchname requires either -batchsize or -batchtime", {}, ""},
      {{"-exchange", "zol.log", "-batchname", "a/b", "-batchsize", "3", "-batchdir", dir.path()},
       "basename [a/b] must not include directory paths", {}, ""},
      {{"-exchange", "zol.log", "-batchname", "b", "-batchtime", "3s", "-batchdir", dir.path()},
       "max time per file of [3s] is less than minimum of [5s]", {}, ""},
      {{"-exchange", "zol.log", "-batchname", "b", "-batchsize", "3", "-batchdir", file},
       "[" + file + "] is not a directory", {}, ""},
      {{"-exchange", "zol.log", "-batchname", "b", "-batchsize", "3", "-batchdir", dir.Join("gone")},
       "Invalid base directory [" + dir.Join("gone") + "]: stat " + dir.Join("gone") + ": no such file or directory",
       {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    ConsumeCmd cmd;
    Parsed p = parse(cmd, row.args);
    if (!row.error.empty()) {
      ASSERT_FALSE(p.outcome);
      EXPECT_EQ(p.outcome.error().text(), row.error);
      // A failed parse holds no outcome, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(p.outcome) << p.outcome.error().text();
    EXPECT_EQ(*p.outcome, row.outcome);
    EXPECT_EQ(p.out.substr(0, row.out.size()), row.out);
  }
}

TEST(ParseFlags, RunSettingsAndBrokerOptions) {
  ConsumeCmd cmd;
  // Mixes the two spellings, --name=value and -name value; -source is left out to show that it
  // defaults to amqp.
  Parsed p = parse(cmd, {"--exchange=zol.metric", "-queue", "q1", "-key", "metric.#", "-raw", "-timeout", "1m30s"});
  ASSERT_TRUE(p.outcome) << p.outcome.error().text();
  EXPECT_EQ(cmd.Source, "amqp");
  EXPECT_EQ(cmd.Amqp.exchange, "zol.metric");
  EXPECT_EQ(cmd.Amqp.queue, "q1");
  EXPECT_EQ(cmd.Amqp.key, "metric.#");
  // The tag is the name of the running test program, not the Name that parse() has set.
  EXPECT_EQ(cmd.Amqp.tag, service::BaseExecutable());
  EXPECT_TRUE(cmd.Amqp.noack);
  EXPECT_TRUE(cmd.Raw);
  // 1m30s is 60 + 30 seconds.
  EXPECT_EQ(cmd.Timeout, std::chrono::seconds(90));
  EXPECT_NE(cmd.H, nullptr);
}

TEST(ParseFlags, UsageVersionAndErrorTexts) {
  std::string all;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"-bogus"}, {"-batchsize", "many"}, {"-version"}, {"-source", "stdin", "x"}}) {
    // A new command for each list, so no option carries over into the next section of the golden
    // text.
    ConsumeCmd cmd;
    Parsed p = parse(cmd, args);
    all += "== " + ::testing::PrintToString(args) + "\n-- out\n" + p.out + "-- err\n" + p.err;
  }
  // The banner's commit and date change with every build.
  for (const char* line : {"Version    - ", "Build Date - ", "Compiler   - "}) {
    // The replacement still begins with the marker, so the search goes on from at + 1; starting
    // again at the same place would find it for ever.
    for (std::size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) {
      std::size_t end = all.find('\n', at);
      all.replace(at, end - at, std::string(line) + "...");
    }
  }
  ztest::ExpectGolden(all, "eventsub/testdata/usage.golden");
}

// One run over a pipe standing in for standard input.
std::string runOverStdin(const std::vector<std::string>& args, const std::string& input) {
  // The whole input is written before anything reads it, so it must fit in the pipe's buffer or
  // Write would block.
  testenv::InputPipe pipe;
  EXPECT_TRUE(pipe.Write(input));
  // With the write end closed the reader meets the end of input, which ends the run without a
  // time-out.
  pipe.CloseWrite();
  // Declared before cmd and so destroyed after it, because the handler that cmd holds writes to
  // this stream.
  std::ostringstream out;
  ConsumeCmd cmd;
  cmd.Name = "zol-event-sub";
  cmd.Out = &out;
  cmd.InputFd = pipe.in();
  auto parsed = cmd.ParseFlags(args);
  EXPECT_TRUE(parsed && *parsed == ParseOutcome::kRun);
  // The EXPECT above does not stop the function, and Run may only follow kRun.
  if (!parsed || *parsed != ParseOutcome::kRun) return "";
  auto ran = cmd.Run();
  EXPECT_TRUE(ran) << ran.error().text();
  return out.str();
}

TEST(Run, EveryOutputFormOverStandardInput) {
  testenv::CapturedLog log(logging::Level::warn);
  // The metric and the alert touch with nothing between them, and blanks trail the alert: events
  // are split by their JSON, not by lines.
  const std::string input = kLog + "\n" + kMetric + kAlert + "  \n" + kBadLevel + "\n";
  // The empty list takes the default format.
  const std::vector<std::vector<std::string>> forms = {
      {"-format", "raw"},   {"-format", "json"}, {},
      {"-format", "flatjson"}, {"-format", "json", "-array"}, {"-format", "json", "-arrays"},
      {"-format", "json", "-raw"},
  };
  std::string all;
  for (const auto& form : forms) {
    std::vector<std::string> args = {"-source", "stdin"};
    args.insert(args.end(), form.begin(), form.end());
    all += "== " + ::testing::PrintToString(form) + "\n" + runOverStdin(args, input);
  }
  ztest::ExpectGolden(all, "eventsub/testdata/forms.golden");
}

TEST(Run, EmptyInputAndMalformedInput) {
  testenv::CapturedLog log(logging::Level::warn);
  // Without a single event the header "[\n" and the footer "\n]\n" are still written, with one
  // more newline between them.
  EXPECT_EQ(runOverStdin({"-source", "stdin", "-array"}, ""), "[\n\n\n]\n");
  // The input breaks off inside the second value: the event before it is printed, the fragment is
  // not, and Run still returns success.
  EXPECT_EQ(runOverStdin({"-source", "stdin", "-format", "json"}, kLog + "\n{\"cut"), kLog + "\n\n");
  // The two counts are added, so exactly one record must appear, under either text.
  EXPECT_EQ(log.count("Reading events failed") + log.count("eventSourceFailed"), 1) << log.text();
}

// A handler whose Start fails.
class FailingStart final : public EventHandler {
 public:
  // Event and Shutdown count their calls, so that the test can prove neither was made.
  core::Result<void> Event(std::string_view) override {
    ++events;
    return core::Ok();
  }
  core::Result<void> Shutdown() override {
    ++shutdowns;
    return core::Ok();
  }
  core::Result<void> Start() override { return core::Error::New("cannot start"); }
  int events = 0, shutdowns = 0;
};

TEST(Run, AFailedStartEndsTheRunWithItsError) {
  testenv::InputPipe pipe;  // never closed: only the run's own clean-up ends the reader
  ConsumeCmd cmd;
  // The fields are filled in directly, so no handler is built that would have to be replaced.
  cmd.Source = "stdin";
  cmd.InputFd = pipe.in();
  // The test keeps its own reference, typed as FailingStart, to read the counters after the run.
  auto h = std::make_shared<FailingStart>();
  cmd.H = h;
  // The count belongs to the process and other tests add to it, so only the difference means
  // anything.
  const std::int64_t before = ConsumeCmd::runCount();
  auto r = cmd.Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cannot start");
  // A run whose handler fails to start counts as a run too.
  EXPECT_EQ(ConsumeCmd::runCount(), before + 1);
  EXPECT_EQ(h->events, 0);
  // A handler that did not start is not shut down either.
  EXPECT_EQ(h->shutdowns, 0);
}

}  // namespace
}  // namespace eventsub
