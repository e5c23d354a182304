// Sample envelopes, one for each exchange of the suite, for the broker tests
// of the publisher and consumer packages. Header-only; link
// common_event_parse.
#pragma once

#include <string>
#include <vector>

#include "common/event/event.h"
#include "common/event/parse/parse.h"

namespace event::rabbitmq::testevents {

// The routing key may be empty, as in the ledger sample, so a test must not treat an empty one as
// unset.
struct Sample {
  std::string exchange;
  std::string routingKey;  // the key the envelope travels under
  std::string text;        // the envelope as JSON
};

// Builds the envelope by plain concatenation. `payload` goes in raw and must already be a complete
// JSON value, while `type` and `mediaType` land between quotes unescaped, so neither may hold a
// quote or a backslash. The id is new on each call, the time stamp fixed.
inline std::string Envelope(const std::string& type, const std::string& mediaType, const std::string& payload) {
  return R"({"version":2,"id":")" + NewUUID() + R"(","type":")" + type + R"(","payloadType":")" + mediaType +
         R"(","timeStamp":"2018-03-02T15:10:57.123456-05:00","user":"ops",)"
         R"("headers":{"__tenant":"provider","zol-event-source":"ops"},"payload":)" + payload + "}";
}

// Each call makes new ids, so a test that compares sent with received envelopes must keep one
// returned vector. Routing keys are written by hand, not derived:
// notification.system.base.ops.alert repeats the payload's category, type, source and level, so
// change both together.
inline std::vector<Sample> Samples() {
  const std::string s = "2018-03-02T15:10:57.123456-05:00";
  return {
      {"zol.log", "log.zol-ops-agent.warn",
       Envelope("log", "application/vnd.zol.event.log;version=1",
                R"({"version":1,"timeStamp":")" + s + R"(","level":"warn","source":"zol-ops-agent","message":"disk full"})")},
      {"zol.metric", "metric.disk-usage",
       Envelope("metric", "application/vnd.zol.event.metric;version=1",
                R"({"version":1,"collectorName":"disk usage","collectorVersion":"1.2.3","timeStamp":")" + s +
                    R"(","measurements":[{"resourceType":"fs","resourceId":"/var","metrics":[{"name":"used",)"
                    R"("unit":"percent","type":"gauge","detailLevel":1,"value":0.875}]}]})")},
      {"zol.notification", "notification.system.base.ops.alert",
       Envelope("notification", "application/vnd.zol.event.notification;version=1",
                R"({"version":1,"timeStamp":")" + s +
                    R"(","level":"alert","category":"system","type":"base","source":"ops","message":"down"})")},
      {"zol.ledger", "",
       Envelope("ledger", "application/vnd.zol.event.ledger;version=1",
                R"({"version":1,"startTime":")" + s + R"(","endTime":")" + s +
                    R"(","customer":{"siteId":"site7"},"items":[{"user":"u","name":"n","resourceId":"r",)"
                    R"("resourceType":"vm","source":"s","unit":"h","event":"e","type":"t","quantity":3}]})")},
      {"zol.application.topic", "application.inventory",
       Envelope("inventory", "application/vnd.example.inventory", R"({"hosts":["h1","h2"],"count":2})")},
  };
}

// The sample parsed; aborts the test on a parse failure.
inline ZOLEvent Parse(const Sample& s) {
  // EXPECT_TRUE records a failure without leaving the function, hence the fallback to an empty
  // ZOLEvent below. The streamed message is evaluated only on failure, so e.error() is not touched
  // after a good parse.
  auto e = parse::Event(s.text);
  EXPECT_TRUE(e) << s.exchange << ": " << e.error().text();
  return e ? *e : ZOLEvent{};
}

}  // namespace event::rabbitmq::testevents
