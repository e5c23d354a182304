/*
 * Pins down the metric payload's building, JSON and text forms and validation, then holds
 * WrittenPayload against the decoder. The first tests fill a Payload through NewPayload, by hand
 * or from JSON and compare exact texts, so a change in member order, number format or escaping
 * shows up here. The last test runs each text through both paths: a text that is taken must tell
 * the same as the decoded payload, and one that is refused must differ from what decoding and
 * writing it again gives.
 */
#include "common/event/metric/metric.h"

#include <gtest/gtest.h>

#include "common/event/event_testenv.h"

namespace event::metric {
namespace {

using event::testing::kStamp;

TEST(MetricPayload, CollectorVersion) {
  // `in` is the version handed to NewPayload and `want` the one it stores. Short forms are kept as
  // given and not filled up to three parts, and the empty version is an error like any other bad
  // form.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"1.2.3", "1.2.3"},
      {"v2", "v2"},
      {"v1.2", "v1.2"},
      {"1.0.0-beta.1+build.5", "1.0.0-beta.1+build.5"},
      {"latest", "0.0.0-error-Invalid Semantic Version"},
      {"1.2.3.4", "0.0.0-error-Invalid Semantic Version"},
      {"", "0.0.0-error-Invalid Semantic Version"},
      {"99999999999.0.0", "0.0.0-error-Error parsing version segment: parsing \"99999999999\": value out of range"},
  };
  // The input is printed on failure, since the expected error text is the same for several cases.
  for (const auto& c : cases) EXPECT_EQ(NewPayload("c", c.in)->CollectorVersion, c.want) << c.in;
}

TEST(MetricPayload, NewPayloadAndMeasurements) {
  auto p = NewPayload("disk usage", "1.0.0");
  EXPECT_EQ(p->Version, 1);
  // Nothing in this test sets the host name; it has to come in through the default properties.
  EXPECT_EQ(p->Properties.at("hostname"), "testhost");
  ASSERT_TRUE(p->Measurements);
  EXPECT_TRUE(p->Measurements->empty());
  // The blank in the collector name becomes a dash in the key, while the name itself stays as it
  // was.
  EXPECT_EQ(p->RoutingKey(), "disk-usage");

  // The returned reference is used at once, because the next AddMeasurement may grow the list and
  // move its elements.
  p->AddMeasurement("cpu", "host1").AddMetric("user", "percent", "gauge", 1, 5.0);
  p->AddMeasurement("cpu", "host2");
  // The same type and id as the first measurement: it is overwritten in its place, losing the user
  // metric and gaining the property k.
  Measurement& again = p->AddMeasurement("cpu", "host1", {{"k", "v"}});
  again.AddMetric("idle", "percent", "gauge", 1, 90.0);
  // Two and not three, as the third call replaced an entry instead of appending one.
  ASSERT_EQ(p->Measurements->size(), 2u);
  // host1 is still at index 0, ahead of host2, so replacing does not change the order.
  const Measurement& first = (*p->Measurements)[0];
  EXPECT_EQ(first.ResourceID, "host1");
  EXPECT_EQ(first.Properties.at("k"), "v");
  ASSERT_EQ(first.Metrics->size(), 1u);
  EXPECT_EQ((*first.Metrics)[0].Name, "idle");
}

TEST(MetricPayload, JSONAndTextForms) {
  // Filled by hand, so that the stamp is fixed and no default properties get into the expected
  // texts.
  Payload p;
  p.Version = 1;
  p.CollectorName = "cpu";
  p.CollectorVersion = "1.0";
  p.TimeStamp = kStamp;
  auto& m = p.AddMeasurement("cpu", "host1");
  m.AddMetric("user", "percent", "gauge", 0, 5.0);
  // The properties are set through the returned reference, as AddMetric itself starts with an
  // empty map.
  m.AddMetric("big", "none", "gauge", 2, 1e21).Properties = {{"p", "q"}};
  m.AddMetric("tiny", "none", "gauge", 2, 1e-7);
  m.AddMetric("label", "", "", 0, "a<b");
  std::string text = *p.MarshalJSON();
  EXPECT_EQ(text,
            R"({"version":1,"collectorName":"cpu","collectorVersion":"1.0",)"
            R"("timeStamp":"2018-03-02T15:10:57.123456-05:00","measurements":[{"resourceType":"cpu",)"
            R"("resourceId":"host1","metrics":[{"name":"user","unit":"percent","type":"gauge","detailLevel":0,"value":5},)"
            R"({"name":"big","unit":"none","type":"gauge","detailLevel":2,"properties":{"p":"q"},"value":1e+21},)"
            R"({"name":"tiny","unit":"none","type":"gauge","detailLevel":2,"value":1e-7},)"
            R"({"name":"label","unit":"","type":"","detailLevel":0,"value":"a\u003cb"}]}]})");
  Payload back;
  ASSERT_TRUE(back.UnmarshalJSON(text));
  // Reading the text and writing it again must give the same bytes; the WrittenPayload test below
  // rests on this.
  EXPECT_EQ(*back.MarshalJSON(), text);
  // The text form follows other rules than the JSON: empty maps are shown, the small number is
  // 1e-07 instead of 1e-7, and the less-than sign is not escaped.
  EXPECT_EQ(back.String(),
            "&{Version:1 CollectorName:cpu CollectorVersion:1.0 TimeStamp:2018-03-02T15:10:57.123456-05:00 "
            "Properties:map[] Measurements:[{ResourceType:cpu ResourceID:host1 Properties:map[] Metrics:["
            "{Name:user Unit:percent Type:gauge DetailLevel:0 Properties:map[] Value:5} "
            "{Name:big Unit:none Type:gauge DetailLevel:2 Properties:map[p:q] Value:1e+21} "
            "{Name:tiny Unit:none Type:gauge DetailLevel:2 Properties:map[] Value:1e-07} "
            "{Name:label Unit: Type: DetailLevel:0 Properties:map[] Value:a<b}]}]}");
}

TEST(MetricPayload, MeasurementsAbsentNullOrEmpty) {
  // Left without its closing brace, so that each tail can add the measurements member and end the
  // object. It has no collectorVersion, which the decoder accepts.
  const std::string head = R"({"version":1,"collectorName":"c","timeStamp":"2018-03-02T15:10:57.123456-05:00")";
  struct Case {
    std::string tail, wantValidate, wantJSONTail;
  } cases[] = {
      {"}", "missing required field: measurements", R"("measurements":null})"},
      {R"(,"measurements":null})", "missing required field: measurements", R"("measurements":null})"},
      {R"(,"measurements":[]})", "", R"("measurements":[]})"},
      {R"(,"measurements":[{"resourceType":"r"}]})", "",
       R"("measurements":[{"resourceType":"r","resourceId":"","metrics":null}]})"},
  };
  for (const auto& c : cases) {
    Payload p;
    // All the tails decode, even without measurements; it is Validate that tells an absent or null
    // list from an empty one.
    ASSERT_TRUE(p.UnmarshalJSON(head + c.tail)) << c.tail;
    EXPECT_EQ(p.Validate().error().text(), c.wantValidate) << c.tail;
    std::string out = *p.MarshalJSON();
    // Only the end of the output is compared, as the head is the same in each case.
    EXPECT_EQ(out.substr(out.size() - c.wantJSONTail.size()), c.wantJSONTail);
  }
  // A value of the wrong type fails earlier, in the decoder, and the error names the member.
  Payload p;
  EXPECT_EQ(p.UnmarshalJSON(head + R"(,"measurements":{}})").error().text(),
            R"(json: cannot unmarshal object into field "measurements" of type array)");
}

TEST(MetricPayload, Validate) {
  struct Case {
    // A plain function pointer is enough, because the lambdas capture nothing.
    void (*edit)(Payload&);
    std::string want;
  } cases[] = {
      {[](Payload&) {}, ""},
      {[](Payload& p) { p.Version = 2; }, "unsupported version: 2"},
      {[](Payload& p) { p.TimeStamp = "2018-03-02"; }, "invalid timestamp: 2018-03-02 (wanted YYYY-MM-DDThh:mm:ss.ffffff+hh:mm)"},
      {[](Payload& p) { p.Properties = {{"9x", ""}}; }, "invalid property key: 9x"},
      // Properties of measurements are not checked.
      {[](Payload& p) { p.AddMeasurement("r", "i", {{"9x", ""}}); }, ""},
      {[](Payload& p) { p.CollectorName = ""; }, "missing required field: collectorName"},
      {[](Payload& p) { p.Measurements.reset(); }, "missing required field: measurements"},
  };
  for (const auto& c : cases) {
    // A new valid payload for each case, so that one edit can't hide or cause the error of
    // another.
    Payload p;
    p.Version = 1;
    p.CollectorName = "c";
    p.TimeStamp = kStamp;
    p.Measurements.emplace();
    c.edit(p);
    // An empty text stands for success, which is how the unedited payload shows that the starting
    // point is valid.
    EXPECT_EQ(p.Validate().error().text(), c.want);
  }
}

// What the decoder reads from `text`, validates and writes again (compact),
// or "" when it does not read or validate.
std::string DecodedAgain(const std::string& text) {
  // A text that fails gives "", which equals none of the case texts, so the caller can treat
  // refused and rewritten differently as one outcome.
  Payload p;
  if (!p.UnmarshalJSON(text) || !p.Validate()) return "";
  return *p.MarshalJSON();
}

// A payload text taken as it stands tells all that the decoded payload
// tells; every near miss is one the decoder refuses or writes otherwise.
TEST(WrittenPayload, TakesTextsInTheWritersFormOnly) {
  // Makes a case from one valid text by replacing the first occurrence of `from`; with an empty
  // `from` the text stays as it is.
  auto with = [](std::string_view from, std::string_view to) {
    std::string s =
        R"({"version":1,"collectorName":"disk usage","collectorVersion":"1.2.3","timeStamp":")" + std::string(kStamp) +
        R"(","properties":{"consulNodeName":"n1","hostname":"h"},"measurements":[{"resourceType":"fs",)"
        R"("resourceId":"/var","metrics":[{"name":"used","unit":"percent","type":"gauge","detailLevel":1,)"
        R"("value":0.875},{"name":"free","unit":"B","type":"gauge","detailLevel":1,"value":123456789}]}]})";
    if (!from.empty()) {
      auto at = s.find(from);
      // A pattern that is not found fails the test; otherwise the unchanged text would be tested
      // and the near miss would go unnoticed.
      EXPECT_NE(at, std::string::npos) << from;
      if (at != std::string::npos) s.replace(at, from.size(), to);
    }
    return s;
  };
  // An empty key can mark a refused text because a payload with an empty collector name is never
  // taken, so no real key is empty.
  struct Case {
    std::string text;
    std::string routingKey;  // empty: not taken
  } cases[] = {
      {with("", ""), "disk-usage"},
      {with(R"("properties":{"consulNodeName":"n1","hostname":"h"},)", ""), "disk-usage"},
      {with(R"([{"resourceType")", R"([{"resourceType":"a","resourceId":"b","metrics":null},{"resourceType")"), "disk-usage"},
      {with(R"("resourceId":"/var",)", R"("resourceId":"/var","properties":{"9x":"any"},)"), "disk-usage"},
      {with(R"("detailLevel":1,"value":0.875)", R"("detailLevel":-3,"properties":{"p":"q"},"value":{"a":[null,true,"\u003c"]})"), "disk-usage"},
      {with("0.875", "1e+21"), "disk-usage"},
      {with("123456789", "-9223372036854775808"), "disk-usage"},
      {with(R"("disk usage")", R"("disk\u0026us\"age")"), "disk&us\"age"},
      {with(R"("disk usage")", "\"d\xC3\xA9j\xC3\xA0 vu\""), "d\xC3\xA9j\xC3\xA0-vu"},
      {with(R"("/var")", R"("\tC:\\tmp\n")"), "disk-usage"},
      {R"({"version":1,"collectorName":"c","collectorVersion":"","timeStamp":")" + std::string(kStamp) +
           R"(","measurements":[]})",
       "c"},
      // Near misses: members out of order, dropped, defaulted or repeated,
      // other number texts, escapes the writer does not write, blanks.
      {with(R"("collectorName":"disk usage","collectorVersion":"1.2.3")", R"("collectorVersion":"1.2.3","collectorName":"disk usage")"), ""},
      {with(R"("consulNodeName":"n1","hostname":"h")", R"("hostname":"h","consulNodeName":"n1")"), ""},
      {with(R"("consulNodeName":"n1","hostname":"h")", R"("hostname":"h","hostname":"h")"), ""},
      {with(R"("consulNodeName":"n1","hostname":"h")", ""), ""},
      {with(R"(,"metrics":[{"name":"used")", R"(,"metrics":[{"name":"used","name":"used")"), ""},
      {with(R"("detailLevel":1,"value":0.875)", R"("detailLevel":1)"), ""},
      {with(R"("resourceId":"/var",)", R"("resourceId":"/var","properties":{},)"), ""},
      {with(R"(,"metrics":[)", R"(,"metric":[)"), ""},
      {with(R"("version":1)", R"("Version":1)"), ""},
      {with(R"("collectorVersion":"1.2.3")", R"("collectorVersion":"1.2.3","extra":1)"), ""},
      {with(R"("detailLevel":1,"value":0.875)", R"("detailLevel":1.0,"value":0.875)"), ""},
      {with("0.875", "0.8750"), ""},
      {with("0.875", "8.75e-1"), ""},
      {with("123456789", "123456789.0"), ""},
      {with("123456789", "-0"), ""},
      {with(R"("unit":"B")", R"("unit":"\u0042")"), ""},
      {with(R"("unit":"B")", R"("unit":"\/")"), ""},
      {with(R"("unit":"B")", "\"\xC3\""), ""},
      {with(R"("version":1,)", R"("version": 1,)"), ""},
      // And payloads that do not validate.
      {with(R"("version":1)", R"("version":2)"), ""},
      {with(kStamp, "2018-03-02T15:10:57Z"), ""},
      {with(R"("consulNodeName")", R"("9consulNodeName")"), ""},
      {with(R"("disk usage")", R"("")"), ""},
      {R"({"version":1,"collectorName":"c","collectorVersion":"","timeStamp":")" + std::string(kStamp) +
           R"(","measurements":null})",
       ""},
  };
  for (const Case& c : cases) {
    // Called without a length, so the whole text has to be the payload.
    auto written = WrittenPayload::Of(c.text);
    const std::string again = DecodedAgain(c.text);
    EXPECT_EQ(written != nullptr, !c.routingKey.empty()) << c.text;
    // Followed by more input, the same payload is taken only when its
    // length is asked for, and holds its own text only.
    const std::string more = c.text + "{\"version\":1} x";
    std::size_t length = 0;
    auto prefix = WrittenPayload::Of(more, &length);
    EXPECT_EQ(prefix != nullptr, written != nullptr) << c.text;
    // The trailing input alone is reason enough for refusal here, even when the payload before it
    // is good.
    EXPECT_FALSE(WrittenPayload::Of(more));
    if (prefix) {
      // The length must stop at the payload's closing brace and leave the added input to the
      // caller.
      EXPECT_EQ(length, c.text.size());
      EXPECT_EQ(*prefix->MarshalJSON(false), c.text);
    }
    if (!written) {
      // Shows that the refusal was right: had decoding and writing given this same text, it would
      // have been in the writer's form and should have been taken.
      EXPECT_NE(again, c.text) << c.text;
      continue;
    }
    Payload decoded;
    ASSERT_TRUE(decoded.UnmarshalJSON(c.text));
    EXPECT_EQ(again, c.text);
    EXPECT_EQ(*written->MarshalJSON(false), c.text);
    // The other layout is made from the stored compact text, and must match what the decoded
    // payload writes in that layout.
    EXPECT_EQ(*written->MarshalJSON(true), *decoded.MarshalJSON(true)) << c.text;
    EXPECT_EQ(written->RoutingKey(), decoded.RoutingKey());
    EXPECT_EQ(written->RoutingKey(), c.routingKey);
    EXPECT_EQ(written->String(), decoded.String());
    EXPECT_EQ(written->MediaType(), decoded.MediaType());
    EXPECT_EQ(written->PayloadType(), decoded.PayloadType());
    // The clone holds a copy of the text and is written through the base interface.
    EXPECT_EQ(written->Clone()->MarshalJSON().value(), c.text);
  }
  // Deeper values than the form reader takes are written so too, but left
  // to the decoder.
  std::string deep = std::string(70, '[') + std::string(70, ']');
  // The value is an empty array inside 69 others, put where 0.875 stood; the rest of the text is
  // known to be taken.
  const std::string text = with("0.875", deep);
  // The text is in the writer's form, so the refusal below comes from the depth alone. Such a
  // refusal loses nothing, as the decoder still reads the text.
  EXPECT_EQ(DecodedAgain(text), text);
  EXPECT_FALSE(WrittenPayload::Of(text));
}

}  // namespace
}  // namespace event::metric
