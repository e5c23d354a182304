/*
 * Checks the command-line rules and the settings applied from them, without running a publisher.
 * Tables of argument lists go through one helper that captures both output streams, and the
 * results are compared by exit status, settled payload type and message text. The last test
 * changes the process-wide TLS settings, which outlive it.
 */
#include "eventpub/command.h"

#include <sstream>

#include <gtest/gtest.h>

#include "common/tls/tls.h"
#include "eventpub/eventpub_testenv.h"
#include "testing/test_support.h"

namespace eventpub {
namespace {

struct Parsed {
  ParsedArgs r;
  std::string out, err;
};

// The streams are read only after ParseArgs has run, which happens while `p` is being initialised;
// until then its texts are empty.
Parsed parse(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  Parsed p{ParseArgs(args, "zol-event-pub", out, err), "", ""};
  p.out = out.str();
  p.err = err.str();
  return p;
}

TEST(ParseArgs, SettlesThePayloadType) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string type;  // the settled payload type when the run goes on
    std::string out;
  } cases[] = {
      {{}, 1, "", "Missing -type <payloadType>\n"},
      {{"-events"}, 1, "", "Missing -type <payloadType>\n"},
      {{"-events", "-type", "anything"}, 0, "anything", ""},
      {{"-type", "metric"}, 0, "metric", ""},
      {{"-exchange", "zol.metric"}, 0, "metric", ""},
      {{"--exchange=zol.heartbeat"}, 0, "metric", ""},
      {{"-exchange", "zol.job"}, 0, "job", ""},
      {{"-exchange", "zol.application"}, 0, "application", ""},
      {{"-exchange", "zol.application.topic"}, 0, "application", ""},
      {{"-exchange", "zol.log"}, 0, "log", ""},
      {{"-exchange", "zol.ledger"}, 0, "ledger", ""},
      {{"-exchange", "zol.notification"}, 0, "notification", ""},
      {{"-exchange", "zol.notification", "-type", "notification.threshold"}, 0, "notification.threshold",
       "notification.threshold events are incompatible with the zol.notification exchange. notification events are "
       "required.\n"},
      {{"-exchange", "someexchange", "-type", "metric"}, 0, "metric", ""},
      {{"-exchange", "someexchange"}, 1, "",
       "someexchange is an unrecognized exchange. Specify -type to publish events.\n"},
      {{"-exchange", "zol.metric", "now"}, 1, "", "Unknown argument(s): [now]\n"},
      {{"-verbose", "false", "-type", "metric"}, 1, "", "Unknown argument(s): [false -type metric]\n"},
      {{"-verbose=false", "-type", "metric"}, 0, "metric", ""},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    std::string label = ::testing::PrintToString(c.args);
    // Settings to run with count as code 0, so a row with code 1 also proves that no settings came
    // back.
    EXPECT_EQ(p.r.settings ? 0 : p.r.exitCode, c.code) << label;
    EXPECT_EQ(p.out, c.out) << label;
    if (p.r.settings) {
      EXPECT_EQ(p.r.settings->payloadType, c.type) << label;
    }
    // The option list follows only the unknown-arguments line.
    EXPECT_EQ(p.err.starts_with("Usage of zol-event-pub:\n"), c.out.starts_with("Unknown")) << label;
  }
  // The table compares only the payload type, so the value behind -verbose=false is checked here.
  auto verbose = parse({"-verbose=false", "-type", "metric"});
  EXPECT_FALSE(verbose.r.settings->verbose);
}

TEST(ParseArgs, OptionErrorsHelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string errStart;
  } cases[] = {
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\nUsage of zol-event-pub:\n"},
      {{"-verbose=maybe"}, 2, "invalid boolean value \"maybe\" for -verbose: parse error\nUsage of"},
      {{"-exchange"}, 2, "flag needs an argument: -exchange\nUsage of"},
      {{"-h"}, 2, "Usage of zol-event-pub:\n"},
      {{"-help"}, 2, "Usage of zol-event-pub:\n"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    EXPECT_FALSE(p.r.settings);
    EXPECT_EQ(p.r.exitCode, c.code) << c.args[0];
    // Only the beginning is compared, because the option list follows it.
    EXPECT_TRUE(p.err.starts_with(c.errStart)) << p.err;
    EXPECT_EQ(p.out, "") << c.args[0];
  }
  // Pins the whole option list: a changed flag, default or help text needs the golden file changed
  // too.
  ztest::ExpectGolden(parse({"-h"}).err, "eventpub/testdata/usage.golden");

  // -version wins over the payload-type checks, not over stray arguments.
  auto v = parse({"-version"});
  EXPECT_FALSE(v.r.settings);
  EXPECT_EQ(v.r.exitCode, 0);
  // The number must follow kVersion. The match stops at the plus sign and leaves open what comes
  // after it.
  EXPECT_NE(v.out.find("\nVersion    - 1.3.1+"), std::string::npos) << v.out;
  EXPECT_EQ(parse({"-version", "x"}).r.exitCode, 1);
}

TEST(ApplySettings, InsecureDecidesVerificationWhateverTheEnvironmentSaid) {
  // Turning verification off first makes the second pass prove that it is switched back on, and
  // leaves it on for later tests in the process.
  for (bool insecure : {true, false}) {
    Settings s;
    s.insecure = insecure;
    ApplySettings(s);
    EXPECT_EQ(tls::Current().SSLVerify, !insecure);
  }
}

}  // namespace
}  // namespace eventpub
