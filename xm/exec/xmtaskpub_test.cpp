#include "xm/exec/xmtaskpub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/core/text.h"
#include "testing/logon_test_server.h"
#include "testing/test_support.h"
#include "xm/log/xmlogr.h"
#include "xm/model/xmstatus.h"
#include "xm/options/xmoptions.h"
#include "xm/store/xmtasklist_testenv.h"
#include "xm/exec/xmtaskpub_testenv.h"
#include "xm/xm_testenv.h"

namespace xm {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using testenv::kMetric;
const std::string kEnvelope = R"({"version":2,"id":"4f1c2a9e-0000-4000-8000-000000000001","type":"metric",)"
                              R"("timeStamp":"2018-03-02T15:10:57.123456-05:00","headers":{"zol-event-source":"t"},)"
                              R"("payload":)" + kMetric + "}";

class InProcessPublish : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.TaskName = "Net";
    t_.CollectorPgm = "netcollect";
    t_.Publisher = "amqp";
    setTaskNum(t_, 7);
    loq_ = Loq.exchange(9);
    testenv::takeLog();
  }
  void TearDown() override {
    Loq = loq_;
    testenv::takeLog();
  }
  // A fresh record with these publisher arguments (the options are parsed
  // once per record).
  void args(const std::string& a) {
    t_.PublishParm = a;
    t_.pubParm = {};
    t_.PubSuccesses = t_.PubErrors = t_.ErrorCount = 0;
  }
  std::vector<std::string> lines(const std::string& rel) {
    return core::Fields(dir_.ReadFile(rel).value_or(""), "\n");
  }

  testenv::OptionsGuard guard_;
  std::int64_t loq_ = 0;
  ztest::TempDir dir_;
  TaskInfo t_;
};

TEST_F(InProcessPublish, StopsAtTheFirstFailureAndCountsIt) {
  const std::string out = dir_.Join("out.json");
  struct Row {
    std::string what, args, payload;
    std::int64_t result, published, errors, optionErrors;
    std::string logged;
  } rows[] = {
      {"all published", "-fname " + out + " -type metric", kMetric + "\n" + kMetric + "\n", 0, 2, 0, 0, ""},
      {"white space only", "-fname " + out + " -type metric", " \n\t\n", 0, 0, 0, 0, ""},
      {"bad second value", "-fname " + out + " -type metric", kMetric + "\n{\"a\" 1}\n" + kMetric, 1, 1, 1, 0,
       "Task7-Net Event read error"},
      {"a closer", "-fname " + out + " -type metric", "]", 1, 0, 1, 0, "Task7-Net Event read error"},
      {"cut off", "-fname " + out + " -type metric", kMetric + kMetric.substr(0, 20), 1, 1, 1, 0,
       "Task7-Net Event read error"},
      {"wrong type", "-fname " + out + " -type metric", R"({"k":1})", 1, 0, 1, 0,
       "Task7-Net Get event error parse payload failed"},
      {"bad option", "-exchange zol.metric -bogus", kMetric, 1, 0, 1, 1,
       "Task7-Net Event read error flag provided but not defined: -bogus"},
      {"no destination", "", kMetric, 1, 0, 1, 0, "Task7-Net Publisher options name no file, URL or exchange"},
      {"amqp without exchange", "-amqp", kMetric, 1, 0, 1, 0, "name no file, URL or exchange"},
      {"file not writable", "-fname " + dir_.Join("no/such/dir/f") + " -type metric", kMetric, 1, 0, 1, 0,
       "Task7-Net File publisher initialization error"},
      {"URL not usable", "-url nothing -type metric", kMetric, 1, 0, 1, 0, "httpPublisherInitError"},
  };
  for (const auto& r : rows) {
    ::unlink(out.c_str());
    args(r.args);
    EXPECT_EQ(taskPublishEvents(t_, r.payload), r.result) << r.what;
    EXPECT_EQ(t_.PubSuccesses, r.published) << r.what;
    EXPECT_EQ(t_.PubErrors, r.errors) << r.what;
    EXPECT_EQ(t_.ErrorCount, r.optionErrors) << r.what;
    EXPECT_EQ(static_cast<std::int64_t>(lines("out.json").size()), r.published) << r.what;
    std::string log = testenv::takeLog();
    if (r.logged.empty()) continue;
    // Each failure is recorded once.
    auto first = log.find(r.logged);
    EXPECT_NE(first, std::string::npos) << r.what << "\n" << log;
    EXPECT_EQ(log.find(r.logged, first + 1), std::string::npos) << r.what << "\n" << log;
  }
}

TEST_F(InProcessPublish, AppendsOneEnvelopePerLineAndKeepsWholeEnvelopes) {
  dir_.WriteFile("out.json", "earlier line\n");
  args("-fname " + dir_.Join("out.json") + " -type metric");
  ASSERT_EQ(taskPublishEvents(t_, kMetric + "\n" + kMetric), 0);
  args("-fname " + dir_.Join("out.json") + " -events -type metric");
  ASSERT_EQ(taskPublishEvents(t_, kEnvelope), 0);

  auto got = lines("out.json");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "earlier line");
  for (int i = 1; i < 3; ++i) {
    auto e = nlohmann::json::parse(got[i]);
    EXPECT_EQ(e["type"], "metric");
    EXPECT_EQ(e["payload"], nlohmann::json::parse(kMetric));
    EXPECT_TRUE(e["headers"].contains("zol-published-timestamp")) << got[i];
  }
  auto whole = nlohmann::json::parse(got[3]);
  EXPECT_EQ(whole["id"], "4f1c2a9e-0000-4000-8000-000000000001");
  EXPECT_EQ(whole["timeStamp"], "2018-03-02T15:10:57.123456-05:00");
  EXPECT_EQ(whole["headers"]["zol-event-source"], "t");
  EXPECT_TRUE(whole["headers"].contains("zol-published-timestamp"));
}

TEST_F(InProcessPublish, PostsToAnEndPointAndARefusedPostStopsThePayload) {
  ztest::LogonTestServer sink;
  sink.SetResponse("POST", "/ok", ztest::CannedResponse{.status = 200});
  sink.SetResponse("POST", "/refused", ztest::CannedResponse{.status = 500});
  // Over plain http no token goes with the posts, -oauth or not.
  args("-url " + sink.url() + "/ok -oauth -type metric");
  EXPECT_EQ(taskPublishEvents(t_, kMetric + kMetric), 0);
  EXPECT_EQ(t_.PubSuccesses, 2);
  auto posts = sink.log().entries();
  ASSERT_EQ(posts.size(), 2u);
  for (const auto& p : posts) {
    EXPECT_EQ(p.header("Content-Type"), "application/vnd.zol.event+json");
    EXPECT_FALSE(p.has_header("Authorization"));
    EXPECT_EQ(nlohmann::json::parse(p.body)["payload"], nlohmann::json::parse(kMetric));
  }

  args("-url " + sink.url() + "/refused -type metric");
  EXPECT_EQ(taskPublishEvents(t_, kMetric + kMetric), 1);
  EXPECT_EQ(t_.PubSuccesses, 0);
  EXPECT_EQ(t_.PubErrors, 1);
  EXPECT_EQ(sink.log().entries().size(), 3u) << "the value after the refused one is not sent";
  EXPECT_THAT(testenv::takeLog(), HasSubstr("Task7-Net Publishing failed with error"));
}

TEST_F(InProcessPublish, AnUnreachableBrokerFailsBeforeAnyValueIsRead) {
  ztest::EnvGuard env;
  env.Set("KIV_AMQP_URI", "amqp://guest:guest@127.0.0.1:1/");
  args("-exchange zol.metric");
  ViewSource in(kMetric);
  EXPECT_EQ(taskPublishEvents(t_, in), 1);
  EXPECT_EQ(t_.PubErrors, 1);
  EXPECT_EQ(t_.PubSuccesses, 0);
  EXPECT_THAT(testenv::takeLog(), HasSubstr("Task7-Net AMQP publisher initialization error"));
  char c;
  auto left = in.Read(&c, 1);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 1u) << "the payload stays unread";
}

}  // namespace
}  // namespace xm
