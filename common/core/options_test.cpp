/*
 * Runs FlagSet over literal argument lists and compares the stored values, left-over words, error
 * text, captured output and listings with exact expectations. The tests define options first, then
 * call Parse, which looks names up among them, and then read results through the pointers the
 * definitions returned. A shared fixture supplies one option of each kind plus a counting usage
 * function. Tables of cases build a new fixture for each row, so no value, output or call count
 * carries over. The listing and help page tests build sets of their own, because they compare the
 * whole text.
 */
#include "common/core/options.h"

#include <gtest/gtest.h>

#include <sstream>

namespace core {
namespace {

using namespace std::chrono_literals;

// A set with one option of each kind, writing to a captured stream.
struct Fixture {
  // Must stay the first member: members are initialized in declaration order, and the pointer
  // initializers below call into this set.
  FlagSet fs{"prog"};
  std::ostringstream out;
  bool* debug = fs.Bool("debug", false, "Enable debug logging");
  std::string* name = fs.String("name", "ops-agent", "Agent `name`");
  std::int64_t* port = fs.Int("port", 7081, "Console port");
  std::uint64_t* mem = fs.Uint("mem", 0, "Memory threshold");
  double* fuzz = fs.Float64("fuzz", 20, "Start time fuzz percentage");
  std::chrono::nanoseconds* freq = fs.Duration("freq", 5s, "Minimum frequency");
  int usage_calls = 0;

  // The usage function captures this, which stays valid because the non-copyable FlagSet member
  // keeps a fixture from being copied or moved.
  Fixture() {
    fs.SetOutput(&out);
    fs.SetUsage([this] { ++usage_calls; });
  }
  // Takes the vector by value so that tests can pass a braced list directly.
  Result<void> Parse(std::vector<std::string> args) { return fs.Parse(args); }
};

TEST(FlagSet, SyntaxAndLeftOverArguments) {
  struct Case {
    std::vector<std::string> args;
    bool debug;
    std::string name;
    std::int64_t port;
    std::vector<std::string> rest;
  };
  // Fields that a row's arguments don't touch must hold the fixture's defaults, as in the empty
  // first row. "--name=a=b" splits at the first "=" only, and "-name -port" takes "-port" as the
  // value although it looks like an option. "-debug false" sets true and leaves "false" over,
  // since a switch reads a value only after "=".
  const Case cases[] = {
      {{}, false, "ops-agent", 7081, {}},
      {{"-debug", "-name", "x", "--port=9"}, true, "x", 9, {}},
      {{"--name=a=b", "-port", "-5"}, false, "a=b", -5, {}},
      {{"-debug", "false"}, true, "ops-agent", 7081, {"false"}},
      {{"-debug=false", "run"}, false, "ops-agent", 7081, {"run"}},
      {{"-debug=0", "-debug=T"}, true, "ops-agent", 7081, {}},
      {{"-port", "1", "-port", "2"}, false, "ops-agent", 2, {}},
      {{"run", "-port", "1"}, false, "ops-agent", 7081, {"run", "-port", "1"}},
      {{"-port=1", "--", "-port=2"}, false, "ops-agent", 1, {"-port=2"}},
      {{"-", "-port=2"}, false, "ops-agent", 7081, {"-", "-port=2"}},
      {{"-name", "-port"}, false, "-port", 7081, {}},
      {{"-name="}, false, "", 7081, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.Parse(c.args);
    // The error text is streamed only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*f.debug, c.debug);
    EXPECT_EQ(*f.name, c.name);
    EXPECT_EQ(*f.port, c.port);
    EXPECT_EQ(f.fs.Args(), c.rest);
    EXPECT_EQ(f.fs.NArg(), c.rest.size());
    // The usage function belongs to failures and help requests; a successful parse must not call
    // it.
    EXPECT_EQ(f.usage_calls, 0);
  }
}

TEST(FlagSet, ValueKinds) {
  Fixture f;
  ASSERT_TRUE(f.Parse({"-port=0x1F", "-mem", "0777", "-fuzz=2.5e1", "-freq=1m30s"}));
  // 0x1F is 1 * 16 + 15 = 31. The 0777 below is octal both in the argument and in the C++ literal,
  // 511 in decimal.
  EXPECT_EQ(*f.port, 31);
  EXPECT_EQ(*f.mem, 0777u);
  EXPECT_EQ(*f.fuzz, 25.0);
  EXPECT_EQ(*f.freq, 90s);

  struct IntCase {
    const char* in;
    std::int64_t want;
  };
  // The sign comes before the base prefix, so "-0x10" is -16 and "+010" is octal 8. The magnitude
  // of INT64_MIN is one more than INT64_MAX, so it fits only when the sign is taken into account.
  const IntCase ints[] = {{"0", 0}, {"-0x10", -16}, {"+010", 8}, {"9223372036854775807", INT64_MAX},
                          {"-9223372036854775808", INT64_MIN}, {"0X7f", 127}};
  for (const auto& c : ints) EXPECT_EQ(*ParseFlagInt(c.in), c.want) << c.in;
  EXPECT_EQ(*ParseFlagUint("18446744073709551615"), UINT64_MAX);
}

TEST(FlagSet, ErrorLines) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // "08" is a parse error because the leading 0 selects octal, which has no digit 8, and "0x"
  // fails for want of digits. A minus sign on an unsigned option is a parse error, not a range
  // error. Both range limits are tested one step past the last value that fits. Messages name the
  // option with a single dash even when it was typed with two.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=08"}, "invalid value \"08\" for flag -port: parse error"},
      {{"-port=0x"}, "invalid value \"0x\" for flag -port: parse error"},
      {{"-port=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"-port=-9223372036854775809"}, "invalid value \"-9223372036854775809\" for flag -port: value out of range"},
      {{"-mem=-1"}, "invalid value \"-1\" for flag -mem: parse error"},
      {{"-mem=18446744073709551616"}, "invalid value \"18446744073709551616\" for flag -mem: value out of range"},
      {{"-fuzz=abc"}, "invalid value \"abc\" for flag -fuzz: parse error"},
      {{"-fuzz=1e999"}, "invalid value \"1e999\" for flag -fuzz: value out of range"},
      {{"-name=x", "-debug=maybe"}, "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"-debug="}, "invalid boolean value \"\" for -debug: parse error"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.Parse(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    // The fixture's usage function writes nothing, so the stream must hold exactly the error line
    // and its newline.
    EXPECT_EQ(f.out.str(), c.want + "\n");
    EXPECT_EQ(f.usage_calls, 1);
  }
  // The reason of a duration comes from the duration parser.
  Fixture f;
  // A duration needs a unit, so a bare 5 is refused. Searching backwards from position 0 can match
  // only at the start, which makes this a prefix test that leaves the parser's own wording open.
  auto r = f.Parse({"-freq=5"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("invalid value \"5\" for flag -freq: ", 0), 0u) << r.error().text();
}

TEST(FlagSet, HelpRequests) {
  for (const char* arg : {"-h", "-help", "--help", "--h"}) {
    Fixture f;
    auto r = f.Parse({arg});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrHelp));
    EXPECT_EQ(r.error().text(), "flag: help requested");
    EXPECT_EQ(f.out.str(), "");  // only the usage function runs
    EXPECT_EQ(f.usage_calls, 1);
  }
  // A defined -h is an ordinary option.
  Fixture f;
  // Defined before Parse, so the lookup finds it and the help fallback does not apply.
  bool* h = f.fs.Bool("h", false, "help");
  ASSERT_TRUE(f.Parse({"-h"}));
  EXPECT_TRUE(*h);
}

TEST(FlagSet, VisitLookupSet) {
  Fixture f;
  // Given as port, then debug, to show that Visit goes by name and not by command-line order.
  ASSERT_TRUE(f.Parse({"-port=1", "-debug"}));
  // Set marks the option as given, so fuzz shows up in Visit next to the two parsed ones.
  ASSERT_TRUE(f.fs.Set("fuzz", "3"));
  std::vector<std::string> set, all;
  f.fs.Visit([&](const Flag& fl) { set.push_back(fl.name + "=" + fl.value->String()); });
  f.fs.VisitAll([&](const Flag& fl) { all.push_back(fl.name); });
  EXPECT_EQ(set, (std::vector<std::string>{"debug=true", "fuzz=3", "port=1"}));
  EXPECT_EQ(all, (std::vector<std::string>{"debug", "freq", "fuzz", "mem", "name", "port"}));
  EXPECT_TRUE(f.fs.IsSet("port"));
  // Having a non-empty default does not count as being set.
  EXPECT_FALSE(f.fs.IsSet("name"));

  const Flag* freq = f.fs.Lookup("freq");
  ASSERT_NE(freq, nullptr);
  EXPECT_EQ(freq->def_value, "5s");
  EXPECT_EQ(freq->value->Kind(), "duration");
  // The default text is taken at definition and stays "7081" after parsing has changed the current
  // value to 1.
  EXPECT_EQ(f.fs.Lookup("port")->def_value, "7081");
  EXPECT_EQ(f.fs.Lookup("port")->value->String(), "1");
  EXPECT_EQ(f.fs.Lookup("nope"), nullptr);
  EXPECT_EQ(f.fs.Set("nope", "1").error().text(), "no such flag -nope");
  // Set returns the bare reason; the "invalid value ... for flag" wording is added only by Parse.
  EXPECT_EQ(f.fs.Set("port", "x").error().text(), "parse error");
}

// No usage function is set here, so the failed parse writes the default listing after the error
// line. The options are defined out of name order to show the sorting. The expected text also
// covers the back-quoted value name, the indented second usage line, quoted string defaults and
// the omission of zero defaults.
TEST(FlagSet, DefaultUsageListing) {
  FlagSet fs("kiv-util");
  std::ostringstream out;
  fs.SetOutput(&out);
  fs.Bool("debug", false, "Enable debug logging");
  fs.Bool("on", true, "Starts on");
  fs.String("id", "", "The clientID to check");
  fs.String("exchange", "events", "Publish events to this AMQP `exchange`");
  fs.Int("n", 5, "Count");
  fs.Float64("fuzz", 20, "Fuzz");
  fs.Duration("age", std::chrono::hours(120), "Maximum age\nof records");
  fs.Int("zero", 0, "Zero default");
  // The undefined name is what triggers the listing.
  auto r = fs.Parse({"-x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(out.str(),
            "flag provided but not defined: -x\n"
            "Usage of kiv-util:\n"
            "  -age duration\n"
            "    \tMaximum age\n"
            "    \tof records (default 120h0m0s)\n"
            "  -debug\n"
            "    \tEnable debug logging\n"
            "  -exchange exchange\n"
            "    \tPublish events to this AMQP exchange (default \"events\")\n"
            "  -fuzz float\n"
            "    \tFuzz (default 20)\n"
            "  -id string\n"
            "    \tThe clientID to check\n"
            "  -n int\n"
            "    \tCount (default 5)\n"
            "  -on\n"
            "    \tStarts on (default true)\n"
            "  -zero int\n"
            "    \tZero default\n");
}

TEST(FlagSet, HelpEntries) {
  FlagSet fs("kiv-stress");
  fs.Int("port", 7084, "TCP port.");
  fs.String("log", "", "Log file.");
  fs.Bool("ui", false, "Pages.");
  // A default of -1 stands for "no default" in help entries. The test is made on the default's
  // text, so the string option below with "-1" gets the same wording.
  fs.Int("level", -1, "Level.");
  fs.String("want", "-1", "Text that reads as minus one.");
  ASSERT_TRUE(fs.Parse({"-port", "8080", "-level=3"}));
  struct {
    const char* name;
    const char* plain;
    const char* withValue;
  } rows[] = {
      {"port", "  -port int (default 7084) \n\tTCP port.\n", "  -port int (set 8080) (default 7084) \n\tTCP port.\n"},
      {"log", "  -log string (default ) \n\tLog file.\n", "  -log string (set ) (default ) \n\tLog file.\n"},
      {"ui", "  -ui bool (default false) \n\tPages.\n", "  -ui bool (set false) (default false) \n\tPages.\n"},
      {"level", "  -level int No default value \n\tLevel.\n", "  -level int (set 3) No default value \n\tLevel.\n"},
      {"want", "  -want string No default value \n\tText that reads as minus one.\n",
       "  -want string (set -1) No default value \n\tText that reads as minus one.\n"},
  };
  // Each entry is checked without and with the current value; level shows "set 3" even though its
  // default part is replaced.
  for (const auto& r : rows) {
    EXPECT_EQ(HelpEntry(*fs.Lookup(r.name)), r.plain) << r.name;
    EXPECT_EQ(HelpEntry(*fs.Lookup(r.name), true), r.withValue) << r.name;
  }
  // Defined as v, then a, while the page must list a first. HelpPage itself puts the blank before
  // "Text.".
  FlagSet two("kiv-x");
  two.Bool("v", false, "Version.");
  two.Int("a", 1, "A.");
  EXPECT_EQ(HelpPage("kiv-x", "1.0", "2024-01-02 03:04:05Z", "Text.\nProgram flags:\n", two),
            "Help for kiv-x Ver 1.0 (2024-01-02 03:04:05Z)\n\n Text.\nProgram flags:\n"
            "  -a int (default 1) \n\tA.\n  -v bool (default false) \n\tVersion.\n");
}

}  // namespace
}  // namespace core
