/*
 * Builds sample JSON texts for the publisher's tests and registers the command's message catalogs
 * before the tests run. Each builder joins raw string pieces around one fixed time stamp, so equal
 * arguments give equal text. The environment is added during static initialisation and loads the
 * catalogs when the test framework sets up.
 */
#include "eventpub/eventpub_testenv.h"

#include <gtest/gtest.h>

#include "common/event/event_testenv.h"
#include "common/translate/translate.h"
#include "eventpub/resources/assets.h"

namespace eventpub::testenv {

namespace {

constexpr const char* kStamp = "2018-03-02T15:10:57.123456-05:00";

// Registers the command's catalogs after the event library's test texts.
class Catalogs : public ::testing::Environment {
 public:
  void SetUp() override {
    auto r = translate::AddCatalogs({eventpub::resources::EmbeddedFiles, "resources"});
    ASSERT_TRUE(r) << r.error().text();
  }
};

::testing::Environment* const kCatalogs = ::testing::AddGlobalTestEnvironment(new Catalogs);

}  // namespace

// The name goes in unescaped, so it must hold no quote, backslash or control character.
std::string Metric(const std::string& name) {
  return R"({"version":1,"collectorName":")" + name + R"(","collectorVersion":"1.2.3","timeStamp":")" + kStamp +
         R"(","measurements":[{"resourceType":"fs","resourceId":"/var","metrics":[{"name":"used","unit":"percent",)"
         R"("type":"gauge","detailLevel":1,"value":0.875}]}]})";
}

std::string Log() {
  // One operand has to be a std::string, since two character pointers cannot be added.
  return R"({"version":1,"timeStamp":")" + std::string(kStamp) +
         R"(","level":"warn","source":"zol-ops-agent","message":"disk full"})";
}

std::string Notification() {
  return R"({"version":1,"timeStamp":")" + std::string(kStamp) +
         R"(","level":"alert","category":"system","type":"base","source":"ops","message":"down"})";
}

std::string Threshold() {
  return R"({"version":1,"timeStamp":")" + std::string(kStamp) +
         R"(","level":"warn","category":"system","type":"threshold","source":"ops","message":"hot",)"
         R"("threshold":{"metricName":"cpu","metricBaseType":"percent","metricType":"gauge","metricUnit":"percent",)"
         R"("testOperator":">","warningValue":90},"status":"warn"})";
}

std::string Ledger() {
  // The period starts and ends at the same instant.
  return R"({"version":1,"startTime":")" + std::string(kStamp) + R"(","endTime":")" + kStamp +
         R"(","customer":{"siteId":"site7"},"items":[{"user":"u","name":"n","resourceId":"r",)"
         R"("resourceType":"vm","source":"s","unit":"h","event":"e","type":"t","quantity":3}]})";
}

// The payload is embedded as a JSON object, not as quoted text. The envelope has version 2 while
// its payload has version 1; the id goes in unescaped.
std::string MetricEvent(const std::string& id) {
  return R"({"version":2,"id":")" + id +
         R"(","type":"metric","payloadType":"application/vnd.zol.event.metric;version=1","timeStamp":")" + kStamp +
         R"(","user":"ops","headers":{"__tenant":"provider","zol-event-source":"ops"},"payload":)" + Metric() + "}";
}

}  // namespace eventpub::testenv
