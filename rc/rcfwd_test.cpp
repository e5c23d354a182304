// The /fwd end point short of the broker: the reader of JSON value
// sequences, the settling of exchange and type, and the refusals. The
// publishing itself is tested end to end against the test broker.
#include "rc/rcserver.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "builddirs.h"
#include "rc/rc_testenv.h"

namespace rc {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testenv::request;
using testenv::ServerTest;

struct Read {
  std::vector<std::string> values;
  std::string error;  // "" when the body was read to its end
};

Read readValues(std::string_view body) {
  Read out;
  std::size_t pos = 0;
  for (int guard = 0; guard < 1000; ++guard) {
    auto next = nextEvent(body, pos);
    if (!next) {
      out.error = next.error().text();
      break;
    }
    if (!*next) break;
    out.values.push_back(**next);
  }
  return out;
}

TEST(JsonSequence, ValuesOneAfterAnother) {
  struct {
    std::string body;
    std::vector<std::string> values;
    std::string error;  // a part of the error text
  } rows[] = {
      {R"({"b":1,"a":[true,null]} {"c":"x"})", {R"({"a":[true,null],"b":1})", R"({"c":"x"})"}, ""},
      {"9223372036854775807 -9223372036854775808\n18446744073709551615\t1.5e3 0.1",
       {"9223372036854775807", "-9223372036854775808", "18446744073709551615", "1500", "0.1"}, ""},
      {R"({"n":[9007199254740993,-9007199254740993,12345678901234567]})",
       {R"({"n":[9007199254740993,-9007199254740993,12345678901234567]})"}, ""},
      {R"({"a":"}"}{"b":"\"]"}["[",{}])", {R"({"a":"}"})", R"({"b":"\"]"})", R"(["[",{}])"}, ""},
      {R"("<&>" "\u00e9")", {R"("\u003c\u0026\u003e")", "\"\xc3\xa9\""}, ""},
      {" \r\n\t ", {}, ""},
      {"", {}, ""},
      {R"({"a":1)", {}, "unexpected end"},
      {R"({"a":1}})", {R"({"a":1})"}, "json:"},
      {"1,2", {"1"}, "json:"},
      {"[1,2]x", {"[1,2]"}, "json:"},
      {R"({"a":tru})", {}, "json:"},
      {R"(["unterminated)", {}, "json:"},
  };
  for (const auto& row : rows) {
    Read got = readValues(row.body);
    EXPECT_THAT(got.values, ElementsAreArray(row.values)) << row.body;
    if (row.error.empty()) EXPECT_EQ(got.error, "") << row.body;
    else EXPECT_THAT(got.error, HasSubstr(row.error)) << row.body;
  }
}

// The event /fwd publishes for each value of a body, as the broker gets it.
std::string forwardedText(const std::string& type, const std::string& body) {
  std::size_t pos = 0;
  auto value = nextEvent(body, pos);
  if (!value || !*value) return "no value: " + (value ? std::string() : value.error().text());
  auto e = getEvent(type, **value);
  if (!e) return e.error().text();
  auto text = e->MarshalJSON();
  return text ? *text : text.error().text();
}

const std::string kStamp = "2018-03-02T15:10:57.123456-05:00";

// Integers reach the event /fwd publishes with their digits, at and beyond
// what a double holds exactly, negative, and at the 64-bit limit.
TEST(ForwardedEvent, IntegersKeepTheirDigits) {
  const std::string body =
      R"({"version":1,"startTime":")" + kStamp + R"(","endTime":")" + kStamp +
      R"(","customer":{"siteId":"s"},"items":[{"name":"a","unit":"s","quantity":12345678901234567},)"
      R"({"name":"b","unit":"b","quantity":-9223372036854775808},{"name":"c","unit":"b","quantity":9007199254740993},)"
      R"({"name":"d","unit":"b","quantity":-9007199254740993},{"name":"e","unit":"b","quantity":9223372036854775807}]})";
  const std::string text = forwardedText("ledger", body);
  for (const char* want : {"12345678901234567", "-9223372036854775808", "9007199254740993", "-9007199254740993",
                           "9223372036854775807"}) {
    EXPECT_THAT(text, HasSubstr(std::string("\"quantity\":") + want));
  }
}

// The same for values of any type (a metric's value, an application's
// data), unsigned 64-bit ones among them.
TEST(ForwardedEvent, IntegersOfAnyValueKeepTheirDigits) {
  const std::string ints = "9007199254740993,-9007199254740993,12345678901234567,-12345678901234567,"
                           "9223372036854775807,-9223372036854775808,18446744073709551615,0,-1";
  const std::string metric =
      R"({"version":1,"collectorName":"c","collectorVersion":"1","timeStamp":")" + kStamp +
      R"(","measurements":[{"resourceType":"fs","resourceId":"/","metrics":[{"name":"n","unit":"u",)"
      R"("type":"gauge","detailLevel":1,"value":[)" + ints + "]}]}]}";
  EXPECT_THAT(forwardedText("metric", metric), HasSubstr("\"value\":[" + ints + "]"));
  const std::string app = forwardedText("application", R"({"count":12345678901234567,"all":[)" + ints + "]}");
  EXPECT_THAT(app, HasSubstr("\"count\":12345678901234567"));
  EXPECT_THAT(app, HasSubstr("\"all\":[" + ints + "]"));
}

TEST_F(ServerTest, ForwardRefusalsPublishNothing) {
  // A broker address that nothing answers, so that a publish attempt shows.
  env.Set("KIV_AMQP_URI", "amqp://guest:brokerpw@127.0.0.1:1/");
  struct {
    const char* label;
    Pairs params;
    std::vector<std::string> logged;
    std::uint64_t errors, amqpErrors;
  } rows[] = {
      {"nothing given", {}, {"missingPayloadType", "missingExchangeName"}, 1, 0},
      {"type without exchange", {{"type", "metric"}}, {"missingExchangeName"}, 1, 0},
      {"exchange outside the table",
       {{"exchange", "amq.topic"}},
       {"unrecognizedExchange [exchange:amq.topic]",
        "Exchange amq.topic is not one of the suite's exchanges, nothing was published"},
       1,
       0},
      {"exchange outside the table with a type",
       {{"exchange", "zol.private"}, {"type", "log"}},
       {"Exchange zol.private is not one of the suite's exchanges, nothing was published"},
       1,
       0},
      {"incompatible type, broker unreachable",
       {{"exchange", "zol.log"}, {"type", "metric"}},
       {"eventsIncompatibleWithExchange [eventType:log exchange:zol.log payloadType:metric]",
        "AMQP publisher using exchange zol.log", "AMQP publisher initialization error *",
        "amqpPublisherFailedToLoad [error:*"},
       1,
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    make();
    serve(request("POST", "/fwd", row.params, R"({"version":1})"));
    auto got = messages();
    testenv::expectMessages(got, row.logged);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_THAT(got[i], ::testing::Not(HasSubstr("brokerpw")));
    }
    const Statistics s = server->stats().Snapshot();
    EXPECT_EQ(s.all.errorCount, row.errors);
    EXPECT_EQ(s.amqp.errorCount, row.amqpErrors);
    EXPECT_EQ(s.all.numCopies, 0u);
  }
}

// Inputs the fuzzer found worth keeping: each must read to values or an
// error, never a crash (this test also runs under the address sanitizer).
TEST(JsonSequence, FuzzCorpusReplays) {
  const char* src = ztest::SourcesDir();
  std::filesystem::path corpus =
      std::filesystem::path(src) / "rc/fuzz/corpus/rc_jsonseq_fuzz";
  ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
  int n = 0;
  for (const auto& f : std::filesystem::directory_iterator(corpus)) {
    std::ifstream in(f.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    (void)readAll(ss.str());
    ++n;
  }
  EXPECT_GT(n, 0);
}

}  // namespace
}  // namespace rc
