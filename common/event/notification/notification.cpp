/*
 * Reads, writes and checks notification payloads, with member tables describing each record. The
 * directed, mail and threshold payloads start their tables with the base one, and their Validate
 * calls the base check before its own. Level and status travel as names: Named ties the parse
 * functions, ToString and the range check into a table entry that refuses unknown text on reading
 * and unknown numbers on writing. RecordTraits hands the tables to the record templates
 * instantiated here.
 */
#include "common/event/notification/notification.h"

#include <array>

#include "common/core/text.h"
#include "common/event/decode.h"
#include "common/event/record.h"
#include "common/service/identity.h"

namespace event::notification {
namespace {

// The place in each table is the number of the enum value, so 2 is alert as a level and fail as a
// status. Reordering a table changes what is read and written.
const std::array<std::string_view, 3> csNames = {"info", "warn", "alert"};
const std::array<std::string_view, 3> names = {"pass", "warn", "fail"};

template <typename E>
bool Known(E v) {
  // Both tables hold three names, and this bound has to grow with them. Going through a signed
  // number catches negative values as well as large ones.
  auto n = static_cast<std::int64_t>(v);
  return n >= 0 && n < 3;
}

template <typename E>
std::pair<E, bool> Lookup(const std::array<std::string_view, 3>& table, std::string_view text) {
  // Only the input is lowered, so the names in the tables must be lower case: WARN finds index 1.
  std::string lower = core::ToLower(text);
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (lower == table[i]) return {static_cast<E>(i), true};
  }
  // The value means nothing when the flag is false; the parse functions put their own default in
  // its place.
  return {static_cast<E>(0), false};
}

// Reads a level or status member: a JSON text passed to `parse`.
template <typename E, typename P>
core::Result<void> ReadNamed(const JSONValue& obj, std::string_view key, E& out, P parse) {
  // A member that is not there is no error and leaves `out` at the value it had.
  const JSONValue* m = FindMember(obj, key);
  if (!m) return core::Ok();
  auto text = core::JsonAsString(*m, key);
  if (!text) return text.error();
  auto [v, err] = parse(*text);
  if (err) return err;
  // Set only after the text was parsed, so a bad name does not overwrite the old value with the
  // parser's default.
  out = v;
  return core::Ok();
}

}  // namespace

// An unknown number gives the first name, which keeps the index inside the table. The result
// therefore can't tell an unknown level from info, and the JSON writer asks Known first.
std::string ToString(Level l) { return std::string(csNames[Known(l) ? static_cast<std::size_t>(l) : 0]); }
std::string ToString(Status s) { return std::string(names[Known(s) ? static_cast<std::size_t>(s) : 0]); }

// Gives a usable level even on failure, so a caller has to look at the error to notice one. The
// error quotes the text as it came, not lowered.
std::pair<Level, core::Error> ParseLevel(std::string_view text) {
  auto [l, ok] = Lookup<Level>(csNames, text);
  if (ok) return {l, core::Error()};
  return {Level::info, core::Error::New("invalid notification level: [" + std::string(text) + "]")};
}

std::pair<Status, core::Error> ParseStatus(std::string_view text) {
  auto [s, ok] = Lookup<Status>(names, text);
  if (ok) return {s, core::Error()};
  return {Status::pass, core::Error::New("Invalid check status: [" + std::string(text) + "]")};
}

namespace {

// A level or status member: written by its name (an unknown value is an
// error), read through `parse`.
template <typename R, typename E, typename P>
Member<R> Named(std::string_view json, std::string_view name, E R::*field, P parse, std::string_view invalid) {
  // The lambdas keep `json` and `invalid` as views for as long as the table lives, so both have to
  // be literals or other text that lasts as long.
  return {json, name, [json, field, parse](const JSONValue& v, R& r) { return ReadNamed(v, json, r.*field, parse); },
          [json, field, invalid](core::JsonWriter& w, const R& r) -> core::Result<void> {
            // Without this test an unknown status would be written as pass. A status of 7 gives
            // the error "invalid check status: 7" instead. The text form below has no such test
            // and shows the first name.
            if (!Known(r.*field)) {
              return core::Error::New(std::string(invalid) + std::to_string(static_cast<std::int64_t>(r.*field)));
            }
            w.Key(json).String(ToString(r.*field));
            return core::Ok();
          },
          [field](const R& r) { return ToString(r.*field); }};
}

// The common members, in the order they are written. WriteBaseMembers and BaseMembersText use this
// table as well as the derived tables, so a member added here appears in all four payloads.
const Members<BasePayload>& baseMembers() {
  static const Members<BasePayload> m = {
      Int<BasePayload>("version", "Version", &BasePayload::Version),
      Text<BasePayload>("timeStamp", "TimeStamp", &BasePayload::TimeStamp),
      Named<BasePayload>("level", "Level", &BasePayload::Level, ParseLevel, "invalid log level: "),
      Text<BasePayload>("category", "Category", &BasePayload::Category),
      Text<BasePayload>("type", "Type", &BasePayload::Type),
      Text<BasePayload>("source", "Source", &BasePayload::Source),
      Text<BasePayload>("message", "Message", &BasePayload::Message),
      Props<BasePayload>("Properties", &BasePayload::Properties),
  };
  return m;
}

const Members<DirectedPayload>& directedMembers() {
  // The base entry comes first, so the common members stand ahead of the two lists.
  static const Members<DirectedPayload> m = {
      Base<DirectedPayload>("BasePayload", baseMembers()),
      TextList<DirectedPayload>("userIds", "UserIDs", &DirectedPayload::UserIDs),
      TextList<DirectedPayload>("groupIds", "GroupIDs", &DirectedPayload::GroupIDs),
  };
  return m;
}

const Members<DirectedMailPayload>& mailMembers() {
  using M = DirectedMailPayload;
  static const Members<M> m = {
      Base<M>("BasePayload", baseMembers()),
      Text<M>("deliveryType", "DeliveryType", &M::DeliveryType),
      TextList<M>("toUserIds", "ToUserIDs", &M::ToUserIDs),
      TextList<M>("toGroupIds", "ToGroupIDs", &M::ToGroupIDs),
      TextList<M>("ccUserIds", "CcUserIDs", &M::CcUserIDs),
      TextList<M>("ccGroupIds", "CcGroupIDs", &M::CcGroupIDs),
      TextList<M>("bccUserIds", "BccUserIDs", &M::BccUserIDs),
      TextList<M>("bccGroupIds", "BccGroupIDs", &M::BccGroupIDs),
  };
  return m;
}

const Members<MetricThreshold>& thresholdMembers() {
  using T = MetricThreshold;
  // The two limit values are optional and may hold any JSON value. Validate does not ask for them.
  static const Members<T> m = {
      Text<T>("metricName", "MetricName", &T::MetricName),
      Text<T>("metricBaseType", "MetricBaseType", &T::MetricBaseType),
      Text<T>("metricType", "MetricType", &T::MetricType),
      Text<T>("metricUnit", "MetricUnit", &T::MetricUnit),
      Text<T>("testOperator", "TestOperator", &T::TestOperator),
      OptionalAny<T>("warningValue", "WarningValue", &T::WarningValue),
      OptionalAny<T>("criticalValue", "CriticalValue", &T::CriticalValue),
      Props<T>("Properties", &T::Properties),
  };
  return m;
}

const Members<MetricResult>& resultMembers() {
  using T = MetricResult;
  // The status has a named entry, so one result with an unknown status is enough to make its
  // writing fail.
  static const Members<T> m = {
      Text<T>("resourceType", "ResourceType", &T::ResourceType),
      Text<T>("resourceId", "ResourceID", &T::ResourceID),
      Named<T>("status", "Status", &T::Status, ParseStatus, "invalid check status: "),
      Any<T>("metricValue", "MetricValue", &T::MetricValue),
      Props<T>("Properties", &T::Properties),
  };
  return m;
}

const Members<ThresholdPayload>& thresholdPayloadMembers() {
  using T = ThresholdPayload;
  // The payload's own status is separate from the status in each result; nothing here derives one
  // from the other.
  static const Members<T> m = {
      Base<T>("BasePayload", baseMembers()),
      Nested<T>("threshold", "Threshold", &T::Threshold, thresholdMembers(), "notification.MetricThreshold"),
      Named<T>("status", "Status", &T::Status, ParseStatus, "invalid check status: "),
      List<T>("results", "Results", &T::Results, resultMembers(), "notification.MetricResult"),
  };
  return m;
}

}  // namespace

}  // namespace event::notification

namespace event {

// The specializations have to come before the instantiations below, which look their tables up
// through them.
template <>
struct RecordTraits<notification::BasePayload> {
  static const Members<notification::BasePayload>& members() { return notification::baseMembers(); }
  static constexpr std::string_view kReadName = "notification.BasePayload";
  static constexpr std::string_view kUnmarshalName = "notification.BasePayload";
};

template <>
struct RecordTraits<notification::DirectedPayload> {
  // This table already contains the base members, so the record template needs no second table for
  // them.
  static const Members<notification::DirectedPayload>& members() { return notification::directedMembers(); }
  static constexpr std::string_view kReadName = "notification.BasePayload";
  static constexpr std::string_view kUnmarshalName = "notification.DirectedPayload";
};

template <>
struct RecordTraits<notification::DirectedMailPayload> {
  static const Members<notification::DirectedMailPayload>& members() { return notification::mailMembers(); }
  static constexpr std::string_view kReadName = "notification.BasePayload";
  static constexpr std::string_view kUnmarshalName = "notification.DirectedMailPayload";
};

template <>
struct RecordTraits<notification::ThresholdPayload> {
  static const Members<notification::ThresholdPayload>& members() { return notification::thresholdPayloadMembers(); }
  static constexpr std::string_view kReadName = "notification.BasePayload";
  static constexpr std::string_view kUnmarshalName = "notification.ThresholdPayload";
};

// The member tables are visible in this file only, so the templates are instantiated here. The
// derived payloads name BasePayload as their base, which is how they inherit its fields and
// routing key.
template class RecordPayload<notification::BasePayload>;
template class RecordPayload<notification::DirectedPayload, notification::BasePayload>;
template class RecordPayload<notification::DirectedMailPayload, notification::BasePayload>;
template class RecordPayload<notification::ThresholdPayload, notification::BasePayload>;

}  // namespace event

namespace event::notification {

// --- BasePayload ---

std::string BasePayload::RoutingKey() const {
  // Dots separate the parts of the key, so those in the source become underscores: category
  // system, type base, source a.b and level info give system.base.a_b.info. Category and type go
  // in unchanged.
  std::string src = Source;
  for (char& c : src) {
    if (c == '.') c = '_';
  }
  return Category + "." + Type + "." + src + "." + ToString(Level);
}

// Stops at the first failure, so the order decides which error is told. The derived payloads run
// these checks before their own.
core::Result<void> BasePayload::Validate() const {
  if (Version != 1) return MessageError("common.unsupportedVersion", {std::to_string(Version)});
  if (!IsEventTimeStamp(TimeStamp)) return InvalidTimestampError(TimeStamp);
  if (auto r = ValidateProperties(Properties); !r) return r;
  if (!Known(Level)) return MessageError("common.invalidLevel", {ToString(Level)});
  if (Category.empty()) return MessageError("common.missingField", {"category"});
  if (Type.empty()) return MessageError("common.missingField", {"type"});
  if (Source.empty()) return MessageError("common.missingField", {"source"});
  return core::Ok();
}

// Writes into an object the caller has opened and must close. On an error, such as an unknown
// level, the members before it have already been written.
core::Result<void> BasePayload::WriteBaseMembers(core::JsonWriter& w) const {
  for (const Member<BasePayload>& m : baseMembers()) {
    if (auto r = m.write(w, *this); !r) return r;
  }
  return core::Ok();
}

std::string BasePayload::BaseMembersText() const {
  // The text ends in a closing brace, and cutting that one character leaves it open for more
  // members to follow.
  std::string text = MembersText(baseMembers(), *this, "");
  return text.substr(0, text.size() - 1);  // without the closing brace
}

// --- DirectedPayload ---

core::Result<void> DirectedPayload::Validate() const {
  // The common checks go first, so a directed payload with a bad stamp and no receivers is
  // reported for its stamp.
  if (auto r = BasePayload::Validate(); !r) return r;
  if (UserIDs.empty() && GroupIDs.empty()) return MessageError("comon.userIDGroupIDRequired", {});
  return core::Ok();
}

// --- DirectedMailPayload ---

core::Result<void> DirectedMailPayload::Validate() const {
  if (auto r = BasePayload::Validate(); !r) return r;
  // One entry in any of the six lists is enough, so a mail with only a blind copy passes.
  if (ToUserIDs.empty() && ToGroupIDs.empty() && CcUserIDs.empty() && CcGroupIDs.empty() &&
      BccUserIDs.empty() && BccGroupIDs.empty()) {
    return MessageError("comon.noRecipients", {});
  }
  return core::Ok();
}

// --- ThresholdPayload ---

void ThresholdPayload::AddResult(MetricResult r) {
  // The list is absent until the first result is added, which keeps a payload without results
  // apart from one with an empty list.
  if (!Results) Results.emplace();
  Results->push_back(std::move(r));
}

core::Result<void> ThresholdPayload::Validate() const {
  if (auto r = BasePayload::Validate(); !r) return r;
  // Pointers, so that the strings are not copied for the check. The order here is the order in
  // which missing members are reported.
  const std::pair<const std::string*, const char*> required[] = {
      {&Threshold.MetricName, "metricName"}, {&Threshold.MetricBaseType, "metricBaseType"},
      {&Threshold.MetricType, "metricType"}, {&Threshold.MetricUnit, "metricUnit"},
      {&Threshold.TestOperator, "testOperator"}};
  // Only the first empty member is told. With metricType and metricUnit both empty the error names
  // metricType. Status, limit values and results are not looked at.
  for (const auto& [field, key] : required) {
    if (field->empty()) return MessageError("common.missingRequiredField", {key});
  }
  return core::Ok();
}

// Starts with values that meet the checks of Validate, provided the service id is not empty. The
// caller replaces category, type and level and adds the message, which is left empty.
std::shared_ptr<BasePayload> NewBase() {
  auto p = std::make_shared<BasePayload>();
  p->Version = 1;
  p->TimeStamp = TimeStampNow();
  p->Level = Level::info;
  p->Category = "system";
  p->Type = "base";
  p->Source = service::ServiceID();
  p->Properties = DefaultPayloadProperties();
  return p;
}

}  // namespace event::notification
