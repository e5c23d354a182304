/*
 * Checks the records of a validation run: level and status names and their JSON, the status a
 * result derives, the texts and parameters of its messages, the test registry and the JSON array
 * of results. Messages are built through the same calls that the validation tests use, with
 * catalog ids, so a changed catalog text can fail these tests as well. The registry and JSON
 * checks also rely on which tests are registered and in what order.
 */
#include "validate/types.h"

#include <gtest/gtest.h>

#include "testing/test_support.h"
#include "validate/api.h"
#include "validate/validate_testenv.h"

namespace validate {
namespace {

using L = MessageLevel;

TEST(MessageLevel, NamesParsingAndJSON) {
  struct Row {
    int value;
    std::string name;
    std::string json;  // "" when writing fails
  } rows[] = {
      {0, "debug", "\"debug\""}, {1, "info", "\"info\""}, {2, "warn", "\"warn\""},
      {3, "error", "\"error\""}, {9, "error", ""},        {-1, "error", ""},
  };
  // 9 and -1 lie outside the enum: their name falls back to error, but writing them as JSON fails
  // and the error gives the number.
  for (const auto& r : rows) {
    const auto level = static_cast<L>(r.value);
    EXPECT_EQ(String(level), r.name) << r.value;
    auto json = MarshalJSON(level);
    if (r.json.empty()) {
      ASSERT_FALSE(json) << r.value;
      EXPECT_EQ(json.error().text(), "invalid log level: " + std::to_string(r.value));
    } else {
      EXPECT_EQ(json.value_or("?"), r.json);
    }
  }

  EXPECT_EQ(ParseMessageLevel("WARN").value_or(L::debug), L::warn);
  auto fatal = ParseMessageLevel("Fatal");
  ASSERT_FALSE(fatal);
  EXPECT_EQ(fatal.error().text(), "invalid log level: [[Fatal]]");

  L level = L::info;
  ASSERT_TRUE(UnmarshalJSON("\"Error\"", &level));
  EXPECT_EQ(level, L::error);
  // Failures leave the level as it was.
  EXPECT_EQ(UnmarshalJSON("\"fatal\"", &level).error().text(), "invalid log level: [[fatal]]");
  // Without quotes the text is no JSON string, unlike "fatal" above, which is unquoted first and
  // then refused as a name.
  EXPECT_FALSE(UnmarshalJSON("warn", &level));
  EXPECT_EQ(UnmarshalJSON("3", &level).error().text(), "invalid syntax");
  EXPECT_EQ(level, L::error);
}

TEST(Status, NamesParsingAndJSON) {
  EXPECT_EQ(String(Status::none), "none");
  EXPECT_EQ(String(Status::failed), "failed");
  // 7 is outside the four statuses and falls back to none in the name and in the JSON. Unlike a
  // bad level, it is not an error.
  EXPECT_EQ(String(static_cast<Status>(7)), "none");
  EXPECT_EQ(MarshalJSON(static_cast<Status>(7)), "\"none\"");
  EXPECT_EQ(MarshalJSON(Status::warning), "\"warning\"");
  EXPECT_EQ(ParseStatus("Passed"), Status::passed);
  EXPECT_EQ(ParseStatus("ok"), Status::none);

  Status s = Status::passed;
  ASSERT_TRUE(UnmarshalJSON("\"WARNING\"", &s));
  EXPECT_EQ(s, Status::warning);
  ASSERT_TRUE(UnmarshalJSON("\"whatever\"", &s));  // unknown names read as none
  EXPECT_EQ(s, Status::none);
  // Starts from a value other than none, so a failed read that still wrote none would show.
  s = Status::failed;
  EXPECT_FALSE(UnmarshalJSON("\"unterminated", &s));
  EXPECT_EQ(s, Status::failed);
}

TEST(Result, StatusFollowsTheWorstSummaryMessage) {
  struct Row {
    std::vector<L> summary;
    Status want;
  } rows[] = {
      {{}, Status::passed},
      {{L::debug, L::info}, Status::passed},
      {{L::info, L::warn, L::info}, Status::warning},
      {{L::warn, L::error, L::warn}, Status::failed},
      {{L::error}, Status::failed},
  };
  // The row warn, error, warn makes sure that a later warning does not bring failed back to
  // warning.
  for (const auto& row : rows) {
    Result r;
    // Output messages never count.
    r.Verbose(L::error, 0, "validate.failed");
    for (L level : row.summary) r.Message(level, "validate.failed");
    EXPECT_EQ(r.Status(), row.want) << row.summary.size();
  }
}

TEST(Result, MessagesCarryParametersAndIndentedTexts) {
  Result r;
  r.Message(L::warn, "validate.consulCheckSummary", "node1", 4, 2, 1, 1);
  // -3 is clamped to 0 and 45 to 30, which at two blanks each gives the 60 blanks expected below.
  r.Verbose(L::info, -3, "validate.serviceFound", "ops-agent", "node1");
  r.Verbose(L::info, 45, "validate.failed");
  // The text has no place for the two values, yet they stay in the parameters, the error as its
  // own text.
  r.Verbose(L::debug, 1, "AMQP shutdown failed", "zol.log", core::Error::New("closed"));
  ASSERT_EQ(r.Messages.size(), 1u);
  const Message& m = r.Messages[0];
  EXPECT_EQ(m.ID, "validate.consulCheckSummary");
  EXPECT_EQ(m.Parameters, (Parameters{{"p1", "node1"}, {"p2", "4"}, {"p3", "2"}, {"p4", "1"}, {"p5", "1"}}));
  EXPECT_EQ(m.Text, "node1 - 4 services: 2 up, 1 warning, 1 down");
  ASSERT_EQ(r.Output.size(), 3u);
  EXPECT_EQ(r.Output[0].Text, "Found ops-agent registered on node1");
  EXPECT_EQ(r.Output[1].Text, std::string(60, ' ') + "FAILED");
  // An id without a catalog text is its own text.
  EXPECT_EQ(r.Output[2].Text, "  AMQP shutdown failed");
  EXPECT_EQ(r.Output[2].Parameters, (Parameters{{"p1", "zol.log"}, {"p2", "closed"}}));
}

TEST(Registry, TestsByLevelInRunningOrder) {
  auto names = [](int level) {
    std::vector<std::string> out;
    for (const auto& t : TestsByLevel(level)) {
      // Each entry reads tag, level/order, name. at(0) throws for a test without a tag, so such a
      // test cannot slip through.
      out.push_back(t.Tags.at(0) + " " + std::to_string(t.Level) + "/" + std::to_string(t.Order) + " " + t.Name);
    }
    return out;
  };
  // Levels add up: level 2 lists the two tests of level 1 and three of its own, level 3 all eight.
  // Level 0 has none.
  EXPECT_TRUE(names(0).empty());
  EXPECT_EQ(names(1), (std::vector<std::string>{"consul 1/10 Verify Consul connectivity",
                                                "rabbit 1/20 Verify RabbitMQ exchanges"}));
  EXPECT_EQ(names(2).size(), 5u);
  EXPECT_EQ(names(2).back(), "ops 2/40 Verify status of operations services");
  EXPECT_EQ(names(3), (std::vector<std::string>{
                          "consul 1/10 Verify Consul connectivity",
                          "rabbit 1/20 Verify RabbitMQ exchanges",
                          "consul 2/30 Verify Consul services",
                          "datamart 2/35 Verify operations datamart ETL status",
                          "ops 2/40 Verify status of operations services",
                          "wek 3/50 Verify status of WEK servers",
                          "http 3/70 Verify HTTP connectivity",
                          "http 3/72 Verify OAuth",
                      }));
  EXPECT_EQ(AllTests().size(), 8u);
  for (const auto& t : AllTests()) {
    EXPECT_EQ(t.Tags.size(), 1u) << t.Name;
    EXPECT_TRUE(t.Properties.empty()) << t.Name;
    // rfind from position 0 can match just at the start, so this tests for the prefix.
    EXPECT_NE(t.Description.rfind("Verifies ", 0), std::string::npos) << t.Description;
  }
}

TEST(ResultsJSON, IndentedArrayWithEscapesAndSortedParameters) {
  Result empty = Result::Of(TestsByLevel(1).at(0));
  Result found = Result::Of(TestsByLevel(3).back());
  found.Verbose(L::info, 1, "validate.wekServerStatus", "<a&b>", "running");
  found.Message(L::error, "validate.wekServerInvalidState", "s", "x");
  // Ten values are needed to show the text order of the keys, where p10 comes right after p1 and
  // before p2.
  std::vector<translate::Value> ten;
  for (int i = 1; i <= 10; ++i) ten.emplace_back(i);
  found.Messages.push_back(Result::newMessage(L::warn, 0, "no text", ten));
  auto json = ResultsJSON({empty, found});
  ASSERT_TRUE(json) << json.error().text();
  ztest::ExpectGolden(*json + "\n", "validate/testdata/results.json");

  EXPECT_EQ(ResultsJSON({}).value_or("?"), "[]");
  // 4 is the first value past error, so the level cannot be written and the caller gets the error
  // instead of partial JSON.
  found.Messages.back().Level = static_cast<L>(4);
  auto bad = ResultsJSON({found});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid log level: 4");
}

}  // namespace
}  // namespace validate
