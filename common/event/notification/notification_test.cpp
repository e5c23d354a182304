/*
 * Tests the notification records end to end: building, checking, writing to JSON, reading back and
 * printing. Most tests start from a small valid record, change a field or two and compare the
 * exact error or output text, so a reworded message or a reordered JSON member fails here. The
 * round-trip test works through BasePayload pointers, so it also relies on the virtual calls and
 * on Clone keeping the derived class.
 */
#include "common/event/notification/notification.h"

#include <gtest/gtest.h>

#include "common/event/event_testenv.h"
#include "common/service/identity.h"

namespace event::notification {
namespace {

using event::testing::kStamp;

// Fills only what the base checks require, leaving Message and Properties empty and Level at info.
// A directed or mail record still needs a recipient, and a threshold record its Threshold strings,
// before Validate accepts it.
template <typename P>
P Valid() {
  P p;
  p.Version = 1;
  p.TimeStamp = kStamp;
  p.Category = "system";
  p.Type = "base";
  p.Source = "ops";
  return p;
}

TEST(Notification, NewBase) {
  auto p = NewBase();
  EXPECT_TRUE(p->Validate());
  EXPECT_EQ(p->MediaType(), "application/vnd.zol.event.notification;version=1");
  EXPECT_EQ(p->Source, service::ServiceID());
  // NewBase takes the current time and the service's own ID, so both are overwritten to make the
  // expected JSON a fixed text.
  p->TimeStamp = kStamp;
  p->Source = "ops";
  EXPECT_EQ(*p->MarshalJSON(),
            R"({"version":1,"timeStamp":"2018-03-02T15:10:57.123456-05:00","level":"info","category":"system",)"
            R"("type":"base","source":"ops","message":"","properties":{"consulNodeName":"node1","hostname":"testhost"}})");
  EXPECT_EQ(p->RoutingKey(), "system.base.ops.info");
  // The dot in the source has to become an underscore, or the routing key would gain a fifth
  // dot-separated part.
  p->Source = "zol.ops";
  p->Level = Level::alert;
  EXPECT_EQ(p->RoutingKey(), "system.base.zol_ops.alert");
}

TEST(Notification, LevelsAndStatuses) {
  EXPECT_EQ(ParseLevel("ALERT").first, Level::alert);
  auto [l, lerr] = ParseLevel("critical");
  EXPECT_EQ(l, Level::info);
  EXPECT_EQ(lerr.text(), "invalid notification level: [critical]");
  EXPECT_EQ(ParseStatus("Fail").first, Status::fail);
  auto [s, serr] = ParseStatus("ok");
  EXPECT_EQ(s, Status::pass);
  EXPECT_EQ(serr.text(), "Invalid check status: [ok]");
  // Both enums have a fixed underlying type, so casting a number without an enumerator is well
  // defined and reaches the fallback name.
  EXPECT_EQ(ToString(static_cast<Level>(5)), "info");
  EXPECT_EQ(ToString(static_cast<Status>(-1)), "pass");

  auto p = Valid<ThresholdPayload>();
  // Values go in declaration order: name, base type, type, unit, operator, warning, critical,
  // properties. A new field in the middle of MetricThreshold would shift them.
  p.Threshold = {"m", "b", "t", "u", ">", nullptr, nullptr, {}};
  p.Status = Status::fail;
  EXPECT_NE(p.MarshalJSON()->find(R"("status":"fail")"), std::string::npos);
  // Writing is stricter than ToString: status 3 stops MarshalJSON with an error that gives the
  // number, instead of going out as "pass".
  p.Status = static_cast<Status>(3);
  EXPECT_EQ(p.MarshalJSON().error().text(), "invalid check status: 3");
  // The status is made valid again so that the level is the only bad value left.
  p.Status = Status::pass;
  p.Level = static_cast<Level>(3);
  EXPECT_EQ(p.MarshalJSON().error().text(), "invalid log level: 3");
  EXPECT_EQ(p.Validate().error().text(), "invalid level: info");
}

TEST(Notification, BaseValidate) {
  // Lambdas without captures convert to the plain function pointer. An empty want means the record
  // passes, since a successful result gives an empty error text.
  struct Case {
    void (*edit)(BasePayload&);
    std::string want;
  } cases[] = {
      {[](BasePayload&) {}, ""},
      {[](BasePayload& p) { p.Message = ""; }, ""},
      {[](BasePayload& p) { p.Version = 2; }, "unsupported version: 2"},
      {[](BasePayload& p) { p.TimeStamp = ""; }, "invalid timestamp:  (wanted YYYY-MM-DDThh:mm:ss.ffffff+hh:mm)"},
      {[](BasePayload& p) { p.Properties = {{"", ""}}; }, "invalid property key: "},
      {[](BasePayload& p) { p.Category = ""; }, "missing required field: category"},
      {[](BasePayload& p) { p.Type = ""; }, "missing required field: type"},
      {[](BasePayload& p) { p.Source = ""; }, "missing required field: source"},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh record, so its one edit is the only possible cause of the error.
    auto p = Valid<BasePayload>();
    c.edit(p);
    EXPECT_EQ(p.Validate().error().text(), c.want);
  }
  auto p = Valid<BasePayload>();
  // PayloadVersion returns the field as it stands, even a version that Validate refuses.
  p.Version = 2;
  EXPECT_EQ(p.PayloadVersion(), 2);
}

TEST(Notification, RecipientChecks) {
  auto d = Valid<DirectedPayload>();
  EXPECT_EQ(d.Validate().error().text(), "comon.userIDGroupIDRequired");
  // One list is enough: a group without any user satisfies the check.
  d.GroupIDs = {"g"};
  EXPECT_TRUE(d.Validate());

  auto m = Valid<DirectedMailPayload>();
  EXPECT_EQ(m.Validate().error().text(), "The directed notification has no recipients");
  // A blind-copy user alone counts as a recipient, and the empty DeliveryType is not refused.
  m.BccUserIDs = {"u"};
  EXPECT_TRUE(m.Validate());

  // The base checks come first.
  d.Source = "";
  EXPECT_EQ(d.Validate().error().text(), "missing required field: source");
}

TEST(Notification, ThresholdValidate) {
  auto t = Valid<ThresholdPayload>();
  // The two limits are null and the record still passes; only the five strings are required.
  t.Threshold = {"m", "b", "t", "u", ">", nullptr, nullptr, {}};
  EXPECT_TRUE(t.Validate());
  std::string* fields[] = {&t.Threshold.MetricName, &t.Threshold.MetricBaseType, &t.Threshold.MetricType,
                           &t.Threshold.MetricUnit, &t.Threshold.TestOperator};
  for (std::string* f : fields) {
    // The value is kept and put back after the check, so each round has exactly one empty field.
    // All five give the same error text.
    std::string keep = *f;
    f->clear();
    EXPECT_EQ(t.Validate().error().text(), "common.missingRequiredField");
    *f = keep;
  }
}

TEST(Notification, JSONFormsRoundTrip) {
  auto d = Valid<DirectedPayload>();
  d.Type = "directed";
  d.UserIDs = {"u1", "u2"};
  auto m = Valid<DirectedMailPayload>();
  m.Type = "directedMail";
  // Set to empty on purpose: deliveryType must still appear in the JSON, while the empty recipient
  // lists must not.
  m.DeliveryType = "";
  m.CcGroupIDs = {"g"};
  auto t = Valid<ThresholdPayload>();
  t.Type = "threshold";
  t.Threshold = {"cpu", "b", "gauge", "percent", ">", 80.0, nullptr, {{"p", "1"}}};
  // Copied before a result is added, so t keeps Results absent and writes null, while t2 writes a
  // list with one element.
  auto t2 = t;
  t2.AddResult({"cpu", "host1", Status::warn, 85.5, {}});
  // A limit need not be a number; here it is a string.
  t2.Threshold.CriticalValue = "high";

  struct Case {
    BasePayload* p;
    std::string json;
  } cases[] = {
      {&d, R"({"version":1,"timeStamp":"2018-03-02T15:10:57.123456-05:00","level":"info","category":"system",)"
           R"("type":"directed","source":"ops","message":"","userIds":["u1","u2"]})"},
      {&m, R"({"version":1,"timeStamp":"2018-03-02T15:10:57.123456-05:00","level":"info","category":"system",)"
           R"("type":"directedMail","source":"ops","message":"","deliveryType":"","ccGroupIds":["g"]})"},
      {&t, R"({"version":1,"timeStamp":"2018-03-02T15:10:57.123456-05:00","level":"info","category":"system",)"
           R"("type":"threshold","source":"ops","message":"","threshold":{"metricName":"cpu","metricBaseType":"b",)"
           R"("metricType":"gauge","metricUnit":"percent","testOperator":"\u003e","warningValue":80,"properties":{"p":"1"}},)"
           R"("status":"pass","results":null})"},
      {&t2, R"({"version":1,"timeStamp":"2018-03-02T15:10:57.123456-05:00","level":"info","category":"system",)"
            R"("type":"threshold","source":"ops","message":"","threshold":{"metricName":"cpu","metricBaseType":"b",)"
            R"("metricType":"gauge","metricUnit":"percent","testOperator":"\u003e","warningValue":80,"criticalValue":"high",)"
            R"("properties":{"p":"1"}},"status":"pass","results":[{"resourceType":"cpu","resourceId":"host1",)"
            R"("status":"warn","metricValue":85.5}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*c.p->MarshalJSON(), c.json);
    // The clone serves to get an object of the same derived class, which the casts below then
    // recognise.
    auto copy = std::static_pointer_cast<BasePayload>(c.p->Clone());
    auto* derived = copy.get();
    core::Result<void> r = core::Ok();
    // The clone is first reset to a default record, so whatever the second MarshalJSON writes must
    // have come from the JSON text. The three classes are final and none extends another, so just
    // one of these branches runs for each case.
    if (auto* x = dynamic_cast<DirectedPayload*>(derived)) *x = DirectedPayload(), r = x->UnmarshalJSON(c.json);
    if (auto* x = dynamic_cast<DirectedMailPayload*>(derived)) *x = DirectedMailPayload(), r = x->UnmarshalJSON(c.json);
    if (auto* x = dynamic_cast<ThresholdPayload*>(derived)) *x = ThresholdPayload(), r = x->UnmarshalJSON(c.json);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*copy->MarshalJSON(), c.json);
  }
  // Unlike the JSON, the printed form shows empty properties as map[] and leaves the operator
  // unescaped.
  EXPECT_EQ(t2.String(),
            "&{BasePayload:{Version:1 TimeStamp:2018-03-02T15:10:57.123456-05:00 Level:info Category:system "
            "Type:threshold Source:ops Message: Properties:map[]} Threshold:{MetricName:cpu MetricBaseType:b "
            "MetricType:gauge MetricUnit:percent TestOperator:> WarningValue:80 CriticalValue:high "
            "Properties:map[p:1]} Status:pass Results:[{ResourceType:cpu ResourceID:host1 Status:warn "
            "MetricValue:85.5 Properties:map[]}]}");
}

TEST(Notification, AsBaseIsACopy) {
  auto t = Valid<ThresholdPayload>();
  t.Message = "hot";
  BasePayload b = t.AsBase();
  EXPECT_EQ(b.Message, "hot");
  // The copy is a real BasePayload, not a view of the threshold record, so it reports the base
  // media type.
  EXPECT_EQ(b.MediaType(), "application/vnd.zol.event.notification;version=1");
  b.Message = "changed";
  EXPECT_EQ(t.Message, "hot");
}

TEST(Notification, StatusNamesMustRead) {
  ThresholdPayload t;
  // A name that does not parse fails the read; the info or pass that the parser returns beside its
  // error is not quietly accepted. The same holds for a status nested in a result.
  EXPECT_EQ(t.UnmarshalJSON(R"({"status":"ok"})").error().text(), "Invalid check status: [ok]");
  EXPECT_EQ(t.UnmarshalJSON(R"({"results":[{"status":"bad"}]})").error().text(), "Invalid check status: [bad]");
  EXPECT_EQ(t.UnmarshalJSON(R"({"level":"critical"})").error().text(), "invalid notification level: [critical]");
}

}  // namespace
}  // namespace event::notification
