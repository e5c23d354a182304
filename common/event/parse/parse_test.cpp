/*
 * Checks that event texts read into typed payloads and write back byte for byte, and that broken
 * texts fail with exact messages. A table of golden payloads feeds most tests: one helper wraps
 * them in an object envelope, another turns that into the type-tagged form. Further lists of odd
 * inputs carry no expected result of their own; each is read by two routes and the outcomes are
 * compared. The straight text-to-text route is held against reading, adding the routing key,
 * validating and writing. File-level texts are built from one another, so their order of
 * definition matters.
 */
#include "common/event/parse/parse.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "builddirs.h"
#include "common/event/ledger/ledger.h"
#include "common/event/log/log.h"
#include "common/event/metric/metric.h"
#include "common/event/notification/notification.h"
#include "common/event/event_testenv.h"
#include "common/event/parse/check.h"
#include "common/event/parse/parse_testenv.h"

namespace event::parse {
namespace {

using nlohmann::json;

// Already in the form the writer gives a time stamp, with six fraction digits and a numeric
// offset. Texts built on it can therefore be compared byte for byte; a stamp ending in Z may come
// back rewritten, as ObjectEnvelopeDecodingRules shows.
const std::string S = "2018-03-02T15:10:57.123456-05:00";

// Members stand in the order the envelope's writer uses, and the two headers are sorted by name,
// so that MarshalJSON can give back the same bytes. The arguments are pasted in as they are: type
// and mediaType must need no escaping, and payload must be a whole JSON value, unless a broken
// text is wanted.
std::string Envelope(const std::string& type, const std::string& mediaType, const std::string& payload) {
  return R"({"version":2,"id":"0e1f6a9c-3d4b-4c2a-9f1e-7a6b5c4d3e2f","type":")" + type +
         R"(","payloadType":")" + mediaType + R"(","timeStamp":")" + S +
         R"(","user":"ops","headers":{"__tenant":"provider","zol-event-source":"ops"},"payload":)" + payload + "}";
}

// One payload kind with the names it goes by. The short type and the media type are both tried as
// payload names, and isKind tells whether the parser built the expected class.
struct Golden {
  const char* name;
  std::string type, mediaType, payload;
  bool (*isKind)(const ZOLEventPayload*);
};

// Compares the exact dynamic type, where a dynamic_cast would also accept a class derived from P.
// That keeps the notification kinds apart even if one derives from another. A null p would make
// typeid throw std::bad_typeid.
template <typename P>
bool Is(const ZOLEventPayload* p) {
  return typeid(*p) == typeid(P);
}

// The shared start of the notification payloads, left open after a comma: whoever uses it adds the
// remaining members and the closing brace. It copies S while the file's globals are being
// initialised, so it has to stay below S.
const std::string kNotice = R"({"version":1,"timeStamp":")" + S + R"(","level":"alert","category":"system",)";

const Golden kGoldens[] = {
    {"log", "log", "application/vnd.zol.event.log;version=1",
     R"({"version":1,"timeStamp":")" + S +
         R"(","level":"warn","source":"zol-ops-agent","message":"disk \u003c 10% \"full\"\n",)"
         R"("properties":{"hostname":"h1"}})",
     Is<log::Payload>},
    {"metric", "metric", "application/vnd.zol.event.metric;version=1",
     R"({"version":1,"collectorName":"disk usage","collectorVersion":"1.2.3","timeStamp":")" + S +
         R"(","measurements":[{"resourceType":"fs","resourceId":"/var","metrics":[{"name":"used","unit":"percent",)"
         R"("type":"gauge","detailLevel":1,"value":0.875},{"name":"bytes","unit":"B","type":"counter",)"
         R"("detailLevel":2,"value":1e+21},{"name":"tiny","unit":"s","type":"gauge","detailLevel":0,"value":1e-7}]}]})",
     Is<metric::Payload>},
    {"ledger", "ledger", "application/vnd.zol.event.ledger;version=1",
     R"({"version":1,"startTime":")" + S + R"(","endTime":")" + S +
         R"(","customer":{"siteId":"site7"},"items":[{"user":"u","name":"n","resourceId":"r","resourceType":"vm",)"
         R"("source":"s","unit":"h","event":"e","type":"t","quantity":-3}]})",
     Is<ledger::Payload>},
    {"base", "notification", "application/vnd.zol.event.notification;version=1",
     kNotice + R"("type":"base","source":"ops","message":"down"})", Is<notification::BasePayload>},
    {"directed", "notification", "application/vnd.zol.event.notification.directed;version=1",
     kNotice + R"("type":"directed","source":"ops","message":"m","groupIds":["admins"]})",
     Is<notification::DirectedPayload>},
    {"directedMail", "notification", "application/vnd.zol.event.notification.directed.mail;version=1",
     kNotice + R"("type":"directedMail","source":"ops","message":"m","deliveryType":"smtp","toUserIds":["a@x"]})",
     Is<notification::DirectedMailPayload>},
    {"threshold", "notification", "application/vnd.zol.event.notification.threshold;version=1",
     kNotice + R"("type":"threshold","source":"ops","message":"m","threshold":{"metricName":"cpu",)"
               R"("metricBaseType":"b","metricType":"gauge","metricUnit":"percent","testOperator":"\u003e",)"
               R"("warningValue":80,"criticalValue":95.5},"status":"fail","results":[{"resourceType":"cpu",)"
               R"("resourceId":"h1","status":"fail","metricValue":97.5}]})",
     Is<notification::ThresholdPayload>},
    {"application", "orders", "application/x-orders", R"({"a":1,"b":[true,null,"x"],"c":{"d":"e"}})",
     Is<ApplicationPayload>},
};

// Reads each golden inside an envelope and then alone, and expects the original text from the
// writer both times. One unequal byte, say a reordered member or a number written differently,
// fails it.
TEST(Parse, GoldenEventsRoundTrip) {
  for (const auto& g : kGoldens) {
    std::string text = Envelope(g.type, g.mediaType, g.payload);
    auto e = Event(text);
    ASSERT_TRUE(e) << g.name << ": " << e.error().text();
    EXPECT_TRUE(g.isKind(e->Payload.get())) << g.name;
    EXPECT_TRUE(e->Validate()) << g.name;
    EXPECT_EQ(e->PayloadType, g.mediaType);
    EXPECT_EQ(*e->MarshalJSON(), text) << g.name;
    // The payload alone, by its media type and by its short type name.
    for (const std::string& t : {g.mediaType, g.type}) {
      // The four notification goldens share the short name "notification", so here the payload's
      // own "type" member has to pick the kind. For the last golden the short name is "orders",
      // which names no known kind and so gives an application payload with the same body.
      auto p = Payload(t, g.payload);
      ASSERT_TRUE(p) << g.name << ": " << p.error().text();
      EXPECT_EQ(*(*p)->MarshalJSON(), g.payload) << g.name << " as " << t;
    }
  }
}

// Starts from a payload built in code instead of a text, so the envelope's members come from New.
// Equal texts after reading back show that nothing New filled in was lost or changed on the way.
TEST(Parse, NewEnvelopeAroundMetricPayloadReadsBack) {
  auto m = metric::NewPayload("cpu", "1.0.0");
  m->AddMeasurement("cpu", "host1").AddMetric("user", "percent", "gauge", 1, 5.0);
  auto e = New(m);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, "metric");
  EXPECT_EQ(e->PayloadType, "application/vnd.zol.event.metric;version=1");
  // The collector name and the resource type are both "cpu" here, so this key does not show which
  // of the two it is made from.
  EXPECT_EQ(e->RoutingKey(), "metric.cpu");
  std::string text = *e->MarshalJSON();
  auto back = Event(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back->MarshalJSON(), text);
  // No expected text is written out for the form that the argument true asks for; the built event
  // and the one read back must simply agree on it.
  EXPECT_EQ(*e->MarshalJSON(true), *back->MarshalJSON(true));
}

// The type-tagged form of an object envelope: pairs around headers, time
// stamp, payload and every list member of the payload.
std::string Tagged(const std::string& envelope, std::int64_t millis) {
  json e = json::parse(envelope);
  // A copy, so wrapping the lists below leaves the parsed envelope as it was.
  json payload = e["payload"];
  for (auto& [k, v] : payload.items()) {
    // Only lists directly under the payload are wrapped: a measurements list L becomes
    // ["java.util.ArrayList", L], while the metrics lists inside it stay plain. The right side
    // copies v before the assignment replaces it.
    if (v.is_array()) v = json::array({"java.util.ArrayList", v});
  }
  // A braced list whose entries are all pairs starting with a text becomes a JSON object, while
  // json::array makes each class-and-value pair an array explicitly. The time stamp comes from
  // millis, not from the envelope, and "extra" is a member the reader has to skip.
  json t = {{"id", e["id"]},
            {"headers", json::array({"java.util.HashMap", e["headers"]})},
            {"timeStamp", json::array({"java.util.Date", millis})},
            {"type", e["type"]},
            {"payloadType", e["payloadType"]},
            {"user", e["user"]},
            {"version", e["version"]},
            {"payload", json::array({"com.zol.Payload", payload})},
            {"extra", "ignored"}};
  // json keeps object members sorted by name, so the dumped text has them in another order than
  // the envelope writer. The reading must not depend on member order.
  return json::array({"com.zol.event.model.Event", t}).dump();
}

TEST(Parse, TypeTaggedRoundTrips) {
  for (const auto& g : kGoldens) {
    // 1520021457123 milliseconds is 20:10:57.123 UTC on 2 March 2018, the same instant as S cut to
    // whole milliseconds.
    auto e = Event(Tagged(Envelope(g.type, g.mediaType, g.payload), 1520021457123));
    ASSERT_TRUE(e) << g.name << ": " << e.error().text();
    EXPECT_TRUE(g.isKind(e->Payload.get())) << g.name;
    EXPECT_EQ(e->ID, "0e1f6a9c-3d4b-4c2a-9f1e-7a6b5c4d3e2f");
    EXPECT_EQ(e->Type, g.type);
    EXPECT_EQ(e->PayloadType, g.mediaType);
    EXPECT_EQ(e->User, "ops");
    EXPECT_EQ(e->Version, 2);
    // The instant is expected at offset -05:00, so 20:10:57 UTC shows as 15:10:57. The
    // milliseconds 123 are filled up to the six digits 123000.
    EXPECT_EQ(e->TimeStamp, "2018-03-02T15:10:57.123000-05:00");
    EXPECT_EQ(e->Headers.at("zol-event-source"), "ops");
    // The pairs around the lists are gone and the members are back in the writer's order, although
    // the tagged text had them sorted by name.
    EXPECT_EQ(*e->Payload->MarshalJSON(), g.payload) << g.name;
  }
}

TEST(Parse, TypeTaggedDetails) {
  // Packs several conversions into one valid event: fractional numbers for version and time,
  // header values that are not texts, and no user. The class names inside the pairs, such as
  // "cls", are not checked; only the outermost one has to match.
  const std::string good =
      R"(["com.zol.event.model.Event",{"id":"i","type":"metric","payloadType":"metric","version":2.9,)"
      R"("timeStamp":["java.util.Date",1.9],"headers":["java.util.HashMap",{"n":1000000,"m":12,"b":true,"s":"t"}],)"
      R"("payload":["cls",{"version":1,"collectorName":"c","timeStamp":")" + S +
      R"(","measurements":["java.util.ArrayList",[]]}]}])";
  auto e = Event(good);
  ASSERT_TRUE(e) << e.error().text();
  // The fraction is cut off, not rounded: 2.9 gives 2.
  EXPECT_EQ(e->Version, 2);
  // 1.9 milliseconds is cut to 1, and one millisecond after the epoch falls at 19:00:00.001 on the
  // evening before at offset -05:00.
  EXPECT_EQ(e->TimeStamp, "1969-12-31T19:00:00.001000-05:00");
  EXPECT_EQ(e->PayloadType, "metric");  // the tagged form keeps the short name
  EXPECT_EQ(e->User, "");
  // Header values become texts: true gives "true" and 12 gives "12", but 1000000 gives "1e+06",
  // since numbers go through a format with six significant digits.
  EXPECT_EQ(e->Headers, (std::map<std::string, std::string>{{"b", "true"}, {"m", "12"}, {"n", "1e+06"}, {"s", "t"}}));

  // Headers that are a plain text are passed over without an error, whereas a list of the wrong
  // length is refused (see TypeTaggedShapeErrors). The payload type is absent too, which leaves
  // the media type empty below.
  auto app = Event(R"(["com.zol.event.model.Event",{"id":"i","type":"orders","version":1,)"
                   R"("timeStamp":["d",0],"headers":"ignored","payload":["c",{"x":["y",{"z":["w",1]}]}]}])");
  ASSERT_TRUE(app) << app.error().text();
  auto* body = dynamic_cast<ApplicationPayload*>(app->Payload.get());
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->Type, "orders");
  EXPECT_EQ(body->MediaType(), "");
  // Only the top level is unwrapped by the parser.
  EXPECT_EQ(body->Body, json::parse(R"({"x":{"z":["w",1.0]}})"));
}

// Each text breaks the tagged form in one place, so the message shows which check caught it. The
// last case has a correct shape and fails only in the payload's validation, which is why its
// message lacks the "invalid ZOL event" prefix.
TEST(Parse, TypeTaggedShapeErrors) {
  auto tagged = [](const std::string& members) {
    return R"(["com.zol.event.model.Event",{)" + members + "}]";
  };
  // All the required members but "id". Used alone it tests the missing id; with other members put
  // in front, only those can be at fault. A case that needs a different type, version, time or
  // payload spells its members out instead, so no name is repeated.
  const std::string ok = R"("type":"x","version":1,"timeStamp":["d",0],"payload":["c",{}])";
  // 1e300 is a valid JSON number but far beyond 64-bit integers, so version and timeStamp must
  // report a range error rather than convert it.
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"(["com.zol.event.model.Event","text"])", "invalid ZOL event: the event must be an object"},
      {tagged(ok), "invalid ZOL event: \"id\" must be a text"},
      {tagged(R"("id":5,)" + ok), "invalid ZOL event: \"id\" must be a text"},
      {tagged(R"("id":"i","version":1,"timeStamp":["d",0],"payload":["c",{}])"),
       "invalid ZOL event: \"type\" must be a text"},
      {tagged(R"("id":"i","user":1,)" + ok), "invalid ZOL event: \"user\" must be a text"},
      {tagged(R"("id":"i","payloadType":[],)" + ok), "invalid ZOL event: \"payloadType\" must be a text"},
      {tagged(R"("id":"i","type":"x","version":1,"timeStamp":5,"payload":["c",{}])"),
       "invalid ZOL event: \"timeStamp\" must be a [class, value] pair"},
      {tagged(R"("id":"i","type":"x","version":1,"timeStamp":["d","soon"],"payload":["c",{}])"),
       "invalid ZOL event: \"timeStamp\" must hold a number"},
      {tagged(R"("id":"i","type":"x","version":1,"timeStamp":["d",1e300],"payload":["c",{}])"),
       "invalid ZOL event: \"timeStamp\" is out of range"},
      {tagged(R"("id":"i","type":"x","timeStamp":["d",0],"payload":["c",{}])"),
       "invalid ZOL event: \"version\" is missing"},
      {tagged(R"("id":"i","type":"x","version":"1","timeStamp":["d",0],"payload":["c",{}])"),
       "invalid ZOL event: \"version\" must be a number"},
      {tagged(R"("id":"i","type":"x","version":1e300,"timeStamp":["d",0],"payload":["c",{}])"),
       "invalid ZOL event: \"version\" is out of range"},
      {tagged(R"("id":"i","type":"x","version":1,"timeStamp":["d",0],"payload":["c","text"])"),
       "invalid ZOL event: \"payload\" must hold an object"},
      {tagged(R"("id":"i","type":"x","version":1,"timeStamp":["d",0])"), "invalid ZOL event: \"payload\" is missing"},
      {tagged(R"("id":"i","type":"x","version":1,"timeStamp":["d",0],"payload":["c",{"m":["only"]}])"),
       "invalid ZOL event: payload member \"m\" must be a [class, value] pair"},
      {tagged(R"("id":"i","headers":["h"],)" + ok), "invalid ZOL event: \"headers\" must be a [class, value] pair"},
      {tagged(R"("id":"i","type":"x","payloadType":"log","version":1,"timeStamp":["d",0],"payload":["c",{}])"),
       "unsupported version: 0"},
  };
  for (const auto& c : cases) {
    auto e = Event(c.in);
    // Stops the test if the text was accepted, because the next line asks for an error that would
    // not be there.
    ASSERT_FALSE(e) << c.in;
    EXPECT_EQ(e.error().text(), c.want) << c.in;
  }
}

// Pins the exact wording of failures, from the outer shape down to single fields. Version 3 comes
// with an empty log payload that would fail by itself, yet the version error wins. An absent
// payload reads like an empty text, "unexpected end of input".
TEST(Parse, EventErrors) {
  std::string deep(20000, '[');
  // 12345678901234567890 exceeds the largest signed 64-bit value, 9223372036854775807, and the
  // message quotes the digits as they were given. A wrong header value is reported by its path,
  // "headers.a".
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "emptyEventJSON"},
      {"[]", "invalid event. Array of length 0 instead of 2"},
      {"[1,2,3]", "invalid event. Array of length 3 instead of 2"},
      {R"(["com.other.Event",{}])", "invalid ZOL event. Unsupported event class: com.other.Event"},
      {R"([7,{}])", "invalid ZOL event. Unsupported event class: "},
      {R"("text")", "json: cannot unmarshal string into value of type event.ZOLGenericEvent"},
      {"12", "json: cannot unmarshal number into value of type event.ZOLGenericEvent"},
      {"true", "json: cannot unmarshal bool into value of type event.ZOLGenericEvent"},
      {R"({"version":3,"payloadType":"log","payload":{}})", "unsupported event version: 3"},
      {R"({"version":2,"payloadType":"log"})", "json: unexpected end of input"},
      {R"({"version":"2"})", R"(json: cannot unmarshal string into field "version" of type int64)"},
      {R"({"version":12345678901234567890})",
       R"(json: cannot unmarshal number 12345678901234567890 into field "version" of type int64)"},
      {R"({"headers":{"a":1}})", R"(json: cannot unmarshal number 1 into field "headers.a" of type string)"},
      {R"({"payloadType":"log","payload":{"level":"critical"}})", "invalid log level: [[critical]]"},
      {R"({"payloadType":"notification","payload":{"level":"critical"}})",
       "invalid notification level: [critical]"},
      // A log payload on the metric exchange decodes but is no metric.
      {R"({"payloadType":"metric","payload":{"version":1,"timeStamp":")" + S +
           R"(","level":"info","source":"s","message":"m"}})",
       "missing required field: collectorName"},
  };
  for (const auto& c : cases) {
    auto e = Event(c.in);
    ASSERT_FALSE(e) << c.in;
    EXPECT_EQ(e.error().text(), c.want) << c.in;
  }
}

// Texts that are not JSON, or go beyond the reader's limits, must end in an error that starts with
// "json: ". The 40000-byte text of balanced brackets is well formed, so only its nesting can be
// what is refused.
TEST(Parse, MalformedInputFailsCleanly) {
  const std::string valid = Envelope("log", "log", kGoldens[0].payload);
  std::string badUTF8 = valid;
  // Turns the source "zol-ops-agent" into the byte C3, then "(z-ops-agent". C3 announces a
  // two-byte character, but "(" cannot continue it, so only C3 is bad and the bracket has to
  // survive.
  badUTF8.replace(badUTF8.find("zol-ops-agent"), 3, "\xC3\x28z");
  // The number 1e999 overflows a double, and the last text is an empty object behind a byte order
  // mark, which is not accepted as white space.
  const std::string cases[] = {
      valid.substr(0, valid.size() / 2),  // truncated
      valid + valid,                      // two values back to back
      valid + " x",
      std::string(20000, '[') + std::string(20000, ']'),
      "{\"a\":" + std::string(20000, '{'),
      "{\"payload\":1e999}",
      "\xEF\xBB\xBF{}",
  };
  for (const auto& in : cases) {
    auto e = Event(in);
    // Only the first 60 bytes are printed, as some of these inputs are tens of thousands of bytes
    // long.
    ASSERT_FALSE(e) << in.substr(0, 60);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(e.error().text().rfind("json: ", 0), 0u) << e.error().text();
  }
  auto e = Event(valid + " \n\t ");
  EXPECT_TRUE(e) << e.error().text();
  // A bad byte in a text costs only that byte, which reads as U+FFFD.
  auto replaced = Event(badUTF8);
  ASSERT_TRUE(replaced) << replaced.error().text();
  auto text = replaced->MarshalJSON();
  ASSERT_TRUE(text);
  // EF BF BD is U+FFFD in UTF-8: one replacement for the one bad byte, with the bracket after it
  // untouched.
  EXPECT_NE(text->find("\xEF\xBF\xBD(z-ops-agent"), std::string::npos) << *text;
}

TEST(Parse, ObjectEnvelopeDecodingRules) {
  // Names match without regard to case; unknown members are ignored; absent
  // or null headers give an empty map.
  auto e = Event(R"({"VERSION":0,"Id":"x","timestamp":"t","Type":"log","payloadType":"log","extra":[1],"headers":null,)"
                 R"("Payload":{"Version":1,"timeStamp":")" + S + R"(","level":"info","source":"s"}})");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->ID, "x");
  EXPECT_TRUE(e->Headers.empty());
  // The object form replaces the short name "log" by the payload's full media type, whereas the
  // tagged form keeps the short name.
  EXPECT_EQ(e->PayloadType, "application/vnd.zol.event.log;version=1");
  // Version 0 parses; the envelope's own check refuses it.
  EXPECT_EQ(e->Validate().error().text(), "unsupported event version: 0");

  // A payload that is present but null counts as a payload and gives a null body. Leaving the
  // member out is an error, as EventErrors shows.
  auto app = Event(R"({"version":2,"type":"orders","payloadType":"application/x","timeStamp":"2018-03-02T20:10:57Z",)"
                   R"("payload":null})");
  ASSERT_TRUE(app) << app.error().text();
  // With an application payload a readable time stamp is rewritten in the writer's form: six
  // fraction digits, and +00:00 in place of Z.
  EXPECT_EQ(app->TimeStamp, "2018-03-02T20:10:57.000000+00:00");
  EXPECT_EQ(app->PayloadType, "application/x");
  auto* body = dynamic_cast<ApplicationPayload*>(app->Payload.get());
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->Type, "orders");
  EXPECT_TRUE(body->Body.is_null());

  // A time stamp that cannot be read as a time is kept as it stands and is no error at parsing.
  auto odd = Event(R"({"type":"orders","timeStamp":"soon","payload":{}})");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->TimeStamp, "soon");
  // The counterpart of the application case above: with a log payload, the same stamp stays
  // exactly as it was sent.
  auto keep = Event(R"({"type":"log","payloadType":"log","timeStamp":"2018-03-02T20:10:57Z","payload":{"version":1,)"
                    R"("timeStamp":")" + S + R"(","source":"s"}})");
  ASSERT_TRUE(keep) << keep.error().text();
  EXPECT_EQ(keep->TimeStamp, "2018-03-02T20:10:57Z");
}

// An empty want stands for success. A null member counts as absent: harmless for level and
// properties, but for source it brings the missing-field error. A wrong kind of value is an error
// that names the field's path.
TEST(Parse, PayloadMemberRules) {
  // An open object of 74 bytes. The tail with source adds 14 bytes, so the value fills offsets 0
  // to 87, the space is at 88 and the stray character at 89, the offset the messages name.
  // Changing S or this text moves that number.
  const std::string head = R"({"version":1,"timeStamp":")" + S + R"(","level":"info")";
  struct Case {
    std::string tail, want;
  } cases[] = {
      {R"(,"source":"s"})", ""},
      {R"(,"SOURCE":"s"})", ""},
      {"}", "missing required field: source"},
      {R"(,"source":null})", "missing required field: source"},
      {R"(,"source":5})", R"(json: cannot unmarshal number 5 into field "source" of type string)"},
      {R"(,"source":"s","properties":{"k":1}})", R"(json: cannot unmarshal number 1 into field "properties.k" of type string)"},
      {R"(,"source":"s","properties":null})", ""},
      {R"(,"source":"s","level":null})", ""},
      {R"(,"source":"s"} {})", "json: invalid character '{' after top-level value at offset 89"},
      {R"(,"source":"s"} x)", "json: invalid character 'x' after top-level value at offset 89"},
  };
  for (const auto& c : cases) {
    auto p = Payload("log", head + c.tail);
    // The error is asked for only when there is one; success is turned into the empty text to
    // match want.
    EXPECT_EQ(p ? "" : p.error().text(), c.want) << c.tail;
  }
  EXPECT_EQ(Payload("log", "[]").error().text(), "json: cannot unmarshal array into value of type log.Payload");
  // Null leaves the payload at its defaults instead of failing to decode, so the error comes from
  // validation, which finds version 0.
  EXPECT_EQ(Payload("log", "null").error().text(), "unsupported version: 0");
  EXPECT_EQ(Payload("log", "").error().text(), "json: unexpected end of input");
}

// Shows how the kind is chosen. The plain notification name leaves it to the payload's "type"
// member, and an unknown one such as "alarm" gives the base kind. A more specific media type
// overrides that member. Names are matched by case, so "Log" is an application payload, whose body
// may be any JSON value.
TEST(Parse, PayloadKinds) {
  // Ends inside the "type" text, so each case goes on with the type's name, the closing quote and
  // the rest of the object.
  const std::string base = kNotice + R"("source":"ops","message":"m","type":")";
  struct Case {
    std::string type, text;
    bool (*isKind)(const ZOLEventPayload*);
    std::string err;
  } cases[] = {
      {"notification", base + R"(threshold","threshold":{"metricName":"a","metricBaseType":"b","metricType":"c",)"
                                R"("metricUnit":"d","testOperator":"e"}})",
       Is<notification::ThresholdPayload>, ""},
      {"notification", base + R"(alarm"})", Is<notification::BasePayload>, ""},
      {"notification", base + R"(directed"})", nullptr, "comon.userIDGroupIDRequired"},
      {"notification", base + R"(directedMail","bccGroupIds":["g"]})", Is<notification::DirectedMailPayload>, ""},
      {"application/vnd.zol.event.notification.directed;version=1", base + R"(base","userIds":["u"]})",
       Is<notification::DirectedPayload>, ""},
      {"Log", "[1]", Is<ApplicationPayload>, ""},
      {"", "5", Is<ApplicationPayload>, ""},
      {"application", R"("x")", Is<ApplicationPayload>, ""},
  };
  for (const auto& c : cases) {
    auto p = Payload(c.type, c.text);
    if (!c.err.empty()) {
      EXPECT_EQ(p.error().text(), c.err);
      // Leaves before isKind is called, since it is null for the case that expects an error.
      continue;
    }
    ASSERT_TRUE(p) << c.text << ": " << p.error().text();
    EXPECT_TRUE(c.isKind(p->get())) << c.type << " " << c.text;
  }
  auto app = Payload("Log", "[1]");
  EXPECT_EQ((*app)->MediaType(), "Log");
}

// Event and Payload read the common forms straight from the text; whatever
// they give (value or error) must be what the reading through a value gives.
// The files of the fuzz target's corpus: path and bytes.
std::vector<std::pair<std::string, std::string>> CorpusTexts() {
  const std::filesystem::path dir =
      std::filesystem::path(ztest::SourcesDir()) / "common/event/parse/fuzz/corpus/common_event_parse_fuzz";
  // An ASSERT returns without a value and cannot be used in a function that returns one. The
  // failure is therefore recorded here and the early return below is written out, before
  // directory_iterator could throw on a missing directory.
  EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
  std::vector<std::pair<std::string, std::string>> texts;
  if (!std::filesystem::is_directory(dir)) return texts;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    // Binary mode keeps the bytes as stored, with no line-end conversion; the inputs may hold
    // arbitrary bytes.
    std::ifstream in(f.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    texts.emplace_back(f.path().string(), ss.str());
  }
  return texts;
}

// Envelopes in the forms the direct reading takes and in the forms it
// leaves to the reading through a value.
std::vector<std::string> EnvelopeCases() {
  // An open metric payload: the lambda below adds the measurements and the closing brace, so each
  // case shows only the part it varies.
  const std::string metricHead = R"({"version":1,"collectorName":"c","collectorVersion":"1.0.0","timeStamp":")" + S + "\"";
  auto metric = [&](const std::string& measurements) {
    return Envelope("metric", "metric", metricHead + R"(,"measurements":)" + measurements + "}");
  };
  // Puts any JSON text in the place of one metric's value. The text may be something other than a
  // number, which leaves it to the reader to accept or refuse.
  auto value = [&](const std::string& v) {
    return metric(R"([{"resourceType":"cpu","resourceId":"all","metrics":[{"name":"n","unit":"u","type":"gauge",)"
                  R"("detailLevel":1,"value":)" + v + "}]}]");
  };
  // A hundred nested lists as a metric value: deep, but balanced and far below the 20000 levels
  // used in MalformedInputFailsCleanly.
  std::string deep = value(std::string(100, '[') + std::string(100, ']'));
  std::vector<std::string> cases = {
      // The envelope: order, repeats, case, kinds, unknown members.
      R"({"payload":{"a":1},"payloadType":"orders","type":"orders","id":"x","timeStamp":")" + S + R"(","version":2})",
      R"({"version":2,"id":"a","id":"b","type":"t","timeStamp":"t","payload":null})",
      R"({"version":2,"ID":"a","type":"t","timeStamp":"t","payload":null})",
      R"({"version":2,"i\u0064":"a","type":"t","timeStamp":"t","payload":null})",
      R"({"version":2.0,"id":"a","type":"t","timeStamp":"t","payload":null})",
      R"({"version":2.5,"id":"a","type":"t","timeStamp":"t","payload":null})",
      R"({"version":"2","id":"a","type":"t","timeStamp":"t","payload":null})",
      R"({"version":3,"id":"a","type":"t","timeStamp":"t","payload":null})",
      R"({"version":18446744073709551615,"id":"a","type":"t","timeStamp":"t","payload":null})",
      R"({"version":null,"id":null,"type":"t","timeStamp":"t","headers":null,"payload":null})",
      R"({"version":2,"id":"a","type":"t","timeStamp":"t"})",
      R"({"version":2,"id":"a","type":"t","timeStamp":"t","headers":{"k":"1","k":"2"},"payload":{}})",
      R"({"version":2,"id":"a","type":"t","timeStamp":"t","headers":{"k":1},"payload":{}})",
      // Envelope texts and headers with escapes, beyond ASCII, out of order.
      R"({"version":2,"id":"a\"b\u00e9","type":"t\/","timeStamp":"t","headers":{"b\n":"\t","a":"x\\"},"payload":{}})",
      "{\"version\":2,\"id\":\"\xc3\xa9\",\"type\":\"t\",\"timeStamp\":\"t\",\"headers\":{\"k\":\"\xe2\x82\xac\",\"\xc3\xa9\":\"v\"},\"payload\":{}}",
      "{\"version\":2,\"id\":\"a\",\"type\":\"t\",\"timeStamp\":\"t\",\"headers\":{\"k\":\"\xc3\"},\"payload\":{}}",
      R"({"version":2,"id":"a","type":"t","timeStamp":"t","headers":{"z":"1","a":"2","m":"3","a":"4"},"payload":{}})",
      R"({"version":2,"id":"a","type":"t","timeStamp":"t","headers":{ "b" : "1" , "a":"2" },"payload":{}})",
      R"({"version":2,"id":"a","type":"t","timeStamp":"t","headers":{"a":"1","b":null},"payload":{}})",
      R"({"version":2,"id":"","type":"t","timeStamp":"t","headers":{},"payload":{}})",
      R"({"version":2,"id":"a","type":"t","timeStamp":"t","extra":{"x":["\ud800"]},"payload":{}})",
      R"({"version":2,"id":"a","type":"t","timeStamp":"t","extra":[1e999],"payload":{}})",
      R"({"version":2,"id":"a","type":"t","timeStamp":"t","extra":{"x":[1,"\u00e9",{}]},"payload":{}})",
      " \n{ \"version\" : 2 , \"id\" : \"a\" , \"type\" : \"t\" , \"timeStamp\" : \"t\" , \"payload\" : { } } \n",
      "{\"version\":2,\"id\":\"a\xff\",\"type\":\"t\",\"timeStamp\":\"t\",\"payload\":{\"k\xfe\":\"\xc3\"}}",
      "null", "[]", "\"x\"", "{", "",
      // Payloads of every kind, and their members.
      metric(R"([{"resourceType":"cpu","resourceId":"all","metrics":[null,{"name":"n","Unit":"u"}]}])"),
      metric(R"([{"resourceType":"cpu","resourceId":"all","metrics":[],"metrics":null}])"),
      metric(R"([{"resourceType":"cpu","resourceId":"all","properties":{"k":"v"},"metrics":{}}])"),
      metric(R"([{"resourceType":5}])"), metric("null"), metric("[7]"),
      value("-0"), value("9223372036854775808"), value("-9223372036854775809"), value("1e-400"),
      value("123456789012345678901234567890"), value(R"({"b":[1,2.5,"\ud83d\ude00"],"a":{"x":null},"a":true})"),
      value(R"("\udc00")"), deep,
      Envelope("log", "log", R"({"version":1,"timeStamp":")" + S + R"(","level":"warn","source":"s"})"),
      Envelope("log", "log", R"({"version":1,"timeStamp":")" + S + R"(","level":"loud","source":"s"})"),
      Envelope("log", "log", R"({"version":1,"timeStamp":")" + S + R"(","level":null,"source":"s","source":"t"})"),
      Envelope("log", "log", R"({"version":1,"timeStamp":"now","source":"s"})"),
      Envelope("orders", "application/x-orders", "[1,2]"),
      Envelope("orders", "application/x-orders", R"({"n":["x",1]})"),
  };
  for (const Golden& g : kGoldens) cases.push_back(Envelope(g.type, g.mediaType, g.payload));
  return cases;
}

TEST(Parse, DirectReadingMatchesReadingThroughValue) {
  for (const std::string& text : EnvelopeCases()) {
    // Comparing outcomes covers failures as well as values: a text refused by both ways must be
    // refused with the same outcome. A fast path that accepts more than the general one fails
    // here.
    EXPECT_EQ(EventOutcome(Event(text)), EventOutcome(EventThroughValue(text))) << text;
  }

  const std::string logHead = R"({"version":1,"timeStamp":")" + S + R"(","level":"info")";
  // Payload names with texts that stress single members: a name repeated in another case,
  // parameters out of order, null or a list where an object belongs, an integer written as 1e3,
  // and text after the value.
  std::vector<std::pair<std::string, std::string>> payloads = {
      {"log", logHead + R"(,"source":"s","SOURCE":"t"})"},
      {"log", logHead + R"(,"source":"s","messageParameters":{"b":"1","a":"2"}})"},
      {"log", logHead + R"(,"source":"s","properties":{"k":1}})"},
      {"log", logHead + R"(,"source":"s"} x)"},
      {"log", "null"}, {"log", "[]"}, {"log", ""}, {"metric", "{}"},
      {"ledger", R"({"version":1,"startTime":")" + S + R"(","endTime":")" + S + R"(","customer":null,"items":[null]})"},
      {"ledger", R"({"version":1,"startTime":")" + S + R"(","endTime":")" + S + R"(","customer":[],"items":[]})"},
      {"ledger", R"({"version":1,"startTime":")" + S + R"(","endTime":")" + S + R"(","items":[{"quantity":1e3}]})"},
      {"orders", R"({"a":[1,{"b":-0}]})"}, {"orders", "7"},
  };
  for (const Golden& g : kGoldens) payloads.emplace_back(g.mediaType, g.payload);
  for (const auto& [type, text] : payloads) {
    EXPECT_EQ(PayloadOutcome(Payload(type, text)), PayloadOutcome(PayloadThroughValue(type, text))) << type << " " << text;
  }
}

// The text made straight from the body is the envelope's own compact text,
// routing-key header and all, or the general way is taken.
TEST(Parse, PlainEventTextIsWhatTheEnvelopeWrites) {
  // Gathers bodies of which many are not meant to take the straight way. Declining is allowed for
  // any of them; a wrong text is not.
  std::vector<std::string> cases = EnvelopeCases();
  const std::string app = R"({"version":2,"id":"a","type":"orders","payloadType":"application/x-orders","user":"u",)";
  // Stamps of differing precision and offset, and texts that are no time at all. Reading an
  // application event may rewrite its stamp, so the straight way has to write the same stamp as
  // the envelope would, or decline.
  for (const std::string& stamp : {S, std::string("2018-03-02T15:10:57Z"), std::string("2018-03-02T15:10:57.1+01:00"),
                                   std::string("yesterday"), std::string("")}) {
    cases.push_back(app + R"("timeStamp":")" + stamp + R"(","payload":{"n":["java.lang.Long",5],"s":"t"}})");
  }
  const std::string head = R"({"version":1,"id":"a","type":"orders","payloadType":"orders","timeStamp":"t",)";
  // Headers where adding the routing key differs: none at all, an empty key to be filled, a key of
  // its own that must stay, members out of order, and a repeated name.
  for (const char* headers : {R"({})", R"({"routing-key":""})", R"({"routing-key":"mine","a":"1"})",
                              R"({"z":"1","routing-key":"","a":"2"})", R"({"b":"1","b":"","a":"x"})"}) {
    cases.push_back(head + R"("headers":)" + headers + R"(,"payload":{"k":"v"}})");
  }
  cases.push_back(head + R"("headers":{},"payload":[1,2]})");
  cases.push_back(R"({"version":0,"id":"a","type":"t","timeStamp":"t","payload":{}})");
  cases.push_back(R"({"version":2,"id":"","type":"t","timeStamp":"t","payload":{}})");
  cases.push_back(R"({"version":2,"id":"a","type":"","timeStamp":"t","payload":{}})");
  // The body is read unchecked: a payload taken as it stands in a body
  // that is not whole, or followed by more than white space, is no event.
  const std::string metric = Envelope("metric", "metric", kGoldens[1].payload);
  // Made from a valid metric event: the last brace missing, white space after it, a stray x, a
  // comma before the last brace, one of the two closing braces missing, and a second payload
  // member. The one with white space and the one with two payloads are still well-formed JSON.
  for (const std::string& broken : {metric.substr(0, metric.size() - 1), metric + "\n\t ", metric + " x",
                                    metric.substr(0, metric.size() - 1) + ",}", metric.substr(0, metric.size() - 2) + "}",
                                    metric.substr(0, metric.size() - 1) + R"(,"payload":{}})"}) {
    cases.push_back(broken);
  }
  // Bodies in the envelope writer's own form (escapes as it writes them
  // included) are their own text, unless a routing key is to be added;
  // headers out of order or repeated are not in that form.
  const std::string written = "{\"version\":1,\"id\":\"a\\u003cb\",\"type\":\"metric\",\"payloadType\":"
                              "\"application/vnd.zol.event.metric;version=1\",\"timeStamp\":\"t\",\"user\":\"\xC3\xA9\",";
  // The last one spells the name "ab" with an escape the writer would not use, so copying the body
  // unchanged would give a different text from the envelope's.
  for (const char* headers : {R"({})", R"({"routing-key":""})", R"({"a":"1","routing-key":"r"})", R"({"b":"1","a":"2"})",
                              R"({"a":"1","a":"1"})", R"({"a\u0062":"1"})"}) {
    cases.push_back(written + R"("headers":)" + headers + R"(,"payload":)" + kGoldens[1].payload + "}");
  }
  // Members sorted by name, as a stream's values are written again: the
  // payload comes before its type.
  cases.push_back(*core::JsonText(*core::ParseJson(metric)));
  cases.push_back(*core::JsonText(*core::ParseJson(Envelope("log", "log", kGoldens[0].payload))));
  // And what the fuzzer found worth keeping.
  for (auto& [path, bytes] : CorpusTexts()) cases.push_back(std::move(bytes));

  const std::string key = "log.warn";
  // Counts the bodies taken straight. Without it the test would pass even if PlainEventText
  // declined everything. The floor checked below is the 8 goldens times 2 routing-key choices, 16.
  int plain = 0;
  for (const std::string& text : cases) {
    // Each body is tried without and with a routing key. The cast gives both list entries the same
    // type, which the braced list needs.
    for (const std::string* routingKey : {static_cast<const std::string*>(nullptr), &key}) {
      std::string got;
      // False leaves the output unspecified and hands the body to the general way, so there is
      // nothing to compare.
      if (!PlainEventText(text, routingKey, got)) continue;
      ++plain;
      // It reads the body unchecked, so takes only bodies that check.
      ASSERT_FALSE(CheckText(text)) << text;
      auto e = Event(text);
      ASSERT_TRUE(e) << text;
      if (routingKey != nullptr) {
        // Indexing the map inserts an empty text for a missing header, so a missing and an empty
        // routing key take the same path on the next line. A header such as "mine" is left alone.
        std::string& h = e->Headers[std::string(kHeaderRoutingKey)];
        if (h.empty()) h = *routingKey;
      }
      // Validated after the header is set, in the order the function promises. A body accepted
      // although its envelope fails this check, such as one with version 0, stops the test.
      ASSERT_TRUE(e->Validate()) << text;
      auto want = e->MarshalJSON(false);
      ASSERT_TRUE(want) << text;
      EXPECT_EQ(got, *want) << text;
    }
  }
  // The common forms do take the straight way.
  EXPECT_GE(plain, 2 * static_cast<int>(std::size(kGoldens)));
  // The loop above skips declined bodies silently, so these two forms are named outright: the
  // metric event as the writer orders it, and the same event with its members sorted by name.
  std::string out;
  EXPECT_TRUE(PlainEventText(metric, nullptr, out));
  EXPECT_TRUE(PlainEventText(*core::JsonText(*core::ParseJson(metric)), nullptr, out));
}

// Numbers passed on keep their text: integers within 64 bits exactly,
// others in the shortest form that reads back to the same double, whether
// read straight from the text or through a value, as an application body,
// a metric value or inside an envelope.
TEST(Parse, NumbersKeepTheirTextWhenWrittenAgain) {
  // 18446744073709551616 is 2^64, one past the unsigned range, so it becomes a double; its
  // shortest text that reads back to the same double is 18446744073709552000. 1e21 keeps an
  // exponent while 2e3 is written out as 2000.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"9007199254740992", "9007199254740992"},    // 2^53
      {"9007199254740993", "9007199254740993"},    // 2^53 + 1, no double
      {"12345678901234567", "12345678901234567"},
      {"-9007199254740993", "-9007199254740993"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "18446744073709552000"},  // beyond 64 bits: a double
      {"-9223372036854775809", "-9223372036854776000"},
      {"0.1", "0.1"}, {"1.50", "1.5"}, {"2e3", "2000"}, {"1e21", "1e+21"}, {"-0.000001", "-0.000001"},
  };
  // Stops right after "value": so that the number under test and the closing brackets can be
  // added.
  const std::string metricHead =
      R"({"version":1,"collectorName":"c","collectorVersion":"1.0.0","timeStamp":")" + S +
      R"(","measurements":[{"resourceType":"cpu","resourceId":"all","metrics":[{"name":"n","unit":"u","type":"gauge","detailLevel":1,"value":)";
  for (const auto& c : cases) {
    const std::string app = R"({"n":)" + c.in + R"(,"list":[)" + c.in + "]}";
    // The list comes before n, unlike in the input, because an application body is written with
    // its members sorted by name.
    const std::string appWant = R"({"list":[)" + c.want + R"(],"n":)" + c.want + "}";
    const std::string metric = metricHead + c.in + "}]}]}";
    // Both functions have the same signature, so one loop body can run the direct reading and the
    // reading through a value.
    for (auto read : {Payload, PayloadThroughValue}) {
      auto a = read("application/x-orders", app);
      ASSERT_TRUE(a) << c.in << ": " << a.error().text();
      // A failed write turns into the empty text here and shows up as a mismatch.
      EXPECT_EQ((*a)->MarshalJSON().value_or(""), appWant) << c.in;
      auto m = read("metric", metric);
      ASSERT_TRUE(m) << c.in << ": " << m.error().text();
      // The closing brace is part of the search, so a longer number cannot pass: 0.1 is not found
      // in a text that holds 0.12.
      EXPECT_NE((*m)->MarshalJSON().value_or("").find(R"("value":)" + c.want + "}"), std::string::npos) << c.in;
    }
    for (auto read : {Event, EventThroughValue}) {
      auto e = read(Envelope("orders", "application/x-orders", app));
      ASSERT_TRUE(e) << c.in << ": " << e.error().text();
      EXPECT_NE(e->MarshalJSON().value_or("").find(R"("payload":)" + appWant), std::string::npos) << c.in;
    }
  }
}

// The names are matched whole: "zol.other" starts like the known exchanges but still gives the
// empty text.
TEST(Parse, ExchangePayloadTypes) {
  struct Case {
    std::string exchange, want;
  } cases[] = {
      {"zol.log", "log"}, {"zol.metric", "metric"}, {"zol.notification", "notification"},
      {"zol.ledger", "ledger"}, {"zol.application.topic", "application"}, {"zol.other", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExchangePayloadType(c.exchange), c.want) << c.exchange;
}

// Inputs the fuzzer found worth keeping: each must give a result or an
// error, never a crash (this test also runs under the address sanitizer).
TEST(Parse, FuzzCorpusReplays) {
  int n = 0;
  for (const auto& [path, bytes] : CorpusTexts()) {
    auto e = Event(bytes);
    EXPECT_EQ(EventOutcome(e), EventOutcome(EventThroughValue(bytes))) << path;
    // The result is dropped on purpose; writing the event only has to finish without a crash.
    if (e) (void)e->MarshalJSON();
    // The same bytes are also read as a bare notification payload, though most likely they are
    // none, to send them through the payload reader as well.
    if (auto p = Payload("notification", bytes)) (void)(*p)->MarshalJSON();
    ++n;
  }
  // An empty corpus directory would run the loop zero times and prove nothing, so at least one
  // input is required.
  EXPECT_GT(n, 0);
}

}  // namespace
}  // namespace event::parse
