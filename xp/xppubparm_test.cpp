/*
 * Tests how a publisher argument string becomes options. One table lists strings that parse, with
 * the complete option set, the exchange table's objection and the unknown-exchange mark expected
 * for each. Another lists strings that fail, with the error text and whether it is also written to
 * the stream. The last test looks up exchange names directly.
 */
#include "xp/xppubparm.h"

#include <sstream>

#include <gtest/gtest.h>

#include "common/core/options.h"

namespace xp {
namespace {

TEST(PubArgs, OptionWordsBecomeOptions) {
  // The whole option set is compared, so a switch turned on by mistake fails the row as surely as
  // a missing one. Parsed is expected in every row, even for empty arguments.
  struct Case {
    std::string args;
    TPubParm want;
    // Rows that leave out the last two members expect no clash between -type and the exchange
    // table, and no unknown exchange. For example, zol.notification with -type
    // notification.threshold keeps the given type and reports the table's "notification" here.
    std::string tableType = "";
    bool unknownExchange = false;
  } cases[] = {
      {"", {.Parsed = true}},
      {"-exchange zol.metric", {.Exchange = "zol.metric", .PayloadType = "metric", .Parsed = true, .Amqp = true}},
      {"-exchange zol.application.topic",
       {.Exchange = "zol.application.topic", .PayloadType = "application", .Parsed = true, .Amqp = true}},
      // The publisher command's exchanges beyond the agent's five.
      {"--exchange=zol.heartbeat", {.Exchange = "zol.heartbeat", .PayloadType = "metric", .Parsed = true, .Amqp = true}},
      {"-exchange zol.job", {.Exchange = "zol.job", .PayloadType = "job", .Parsed = true, .Amqp = true}},
      // A notification kind on the notification exchange keeps its type.
      {"-exchange zol.notification -type notification.threshold",
       {.Exchange = "zol.notification", .PayloadType = "notification.threshold", .Parsed = true, .Amqp = true},
       "notification"},
      {"-exchange zol.metrics", {.Exchange = "zol.metrics", .Parsed = true, .Amqp = true}, "", true},
      {"-exchange someexchange -type metric",
       {.Exchange = "someexchange", .PayloadType = "metric", .Parsed = true, .Amqp = true}},
      {"-amqp", {.Parsed = true, .Amqp = true}},
      {"-url http://h:8080/events", {.Url = "http://h:8080/events", .Parsed = true, .Http = true}},
      {"-fname /var/log/out.json", {.Fname = "/var/log/out.json", .Parsed = true, .File = true}},
      {"-file -http -oauth -events", {.Parsed = true, .File = true, .Http = true, .Secured = true, .Events = true}},
      // The publisher command writes the URL after -http.
      {"-http https://h/events -oauth -exchange zol.log",
       {.Exchange = "zol.log", .PayloadType = "log", .Url = "https://h/events", .Parsed = true, .Amqp = true,
        .Http = true, .Secured = true}},
      {"--http=http://h/x?a=b", {.Url = "http://h/x?a=b", .Parsed = true, .Http = true}},
      {"-http -exchange zol.log",
       {.Exchange = "zol.log", .PayloadType = "log", .Parsed = true, .Amqp = true, .Http = true}},
      // A text option's value is never taken for the URL.
      {"-type -http http://h/x", {.PayloadType = "-http", .Parsed = true}},
      {"-exchange zol.metric -debug -verbose -insecure -version",
       {.Exchange = "zol.metric", .PayloadType = "metric", .Parsed = true, .Amqp = true}},
      {" \t-exchange\tzol.ledger \n", {.Exchange = "zol.ledger", .PayloadType = "ledger", .Parsed = true, .Amqp = true}},
      // Parsing stops at the first word that is no option.
      {"-exchange zol.metric extra -type log",
       {.Exchange = "zol.metric", .PayloadType = "metric", .Parsed = true, .Amqp = true}},
      {"-exchange zol.log -- -bogus", {.Exchange = "zol.log", .PayloadType = "log", .Parsed = true, .Amqp = true}},
  };
  for (const auto& c : cases) {
    // A fresh stream for each row keeps one row's output from being taken for another's.
    std::ostringstream err;
    auto r = ParsePubArgs(c.args, &err);
    // Stops the test before the result is dereferenced below.
    ASSERT_TRUE(r) << c.args << ": " << r.error().text();
    EXPECT_EQ(r->parm, c.want) << c.args;
    EXPECT_EQ(r->tableType, c.tableType) << c.args;
    EXPECT_EQ(r->unknownExchange, c.unknownExchange) << c.args;
    // A successful parse writes nothing, not even for an unknown exchange or a type that differs
    // from the table's.
    EXPECT_EQ(err.str(), "") << c.args;
  }
}

TEST(PubArgs, ParserErrorsAreReturnedAndWrittenExceptForHelp) {
  struct Case {
    std::string args;
    std::string error;
    // Whether the error line must also reach the stream; a request for help is an error too but
    // stays silent.
    bool written;
  } cases[] = {
      {"-exchange zol.metric -bogus", "flag provided but not defined: -bogus", true},
      {"-exchange", "flag needs an argument: -exchange", true},
      {"-amqp=maybe", "invalid boolean value \"maybe\" for -amqp: parse error", true},
      {"---exchange zol.metric", "bad flag syntax: ---exchange", true},
      {"-h", "flag: help requested", false},
      {"-exchange zol.metric -help", "flag: help requested", false},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    auto r = ParsePubArgs(c.args, &err);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error().text(), c.error) << c.args;
    // The stream gets the same text as the returned error plus one newline, with no option list
    // after it.
    EXPECT_EQ(err.str(), c.written ? c.error + "\n" : "") << c.args;
  }
  // Callers can recognise a help request by its error value instead of comparing texts.
  EXPECT_TRUE(ParsePubArgs("-help").error().Is(core::ErrHelp));
}

TEST(PubArgs, ExchangeTable) {
  EXPECT_EQ(ExchangePayloadType("zol.application"), "application");
  EXPECT_EQ(ExchangePayloadType("zol.notification"), "notification");
  // Names match by exact case, so the capital M finds no row.
  EXPECT_EQ(ExchangePayloadType("zol.Metric"), std::nullopt);
  // An empty name has no row either; the lookup gives nothing rather than an empty type.
  EXPECT_EQ(ExchangePayloadType(""), std::nullopt);
}

}  // namespace
}  // namespace xp
