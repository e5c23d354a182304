#include "common/event/log/log.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/text.h"
#include "common/event/decode.h"
#include "common/event/record.h"
#include "common/event/threadcache.h"

namespace event::log {
namespace {

const std::array<std::string_view, 7> names = {"trace", "debug", "info", "warn", "error", "fatal", "none"};

bool Known(Level l) {
  auto v = static_cast<std::int64_t>(l);
  return v >= 0 && v < static_cast<std::int64_t>(names.size());
}

}  // namespace

std::string ToString(Level l) {
  return std::string(Known(l) ? names[static_cast<std::size_t>(l)] : names[6]);
}

std::pair<Level, core::Error> ParseLevel(std::string_view text) {
  std::string lower = core::ToLower(text);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (lower == names[i]) return {static_cast<Level>(i), core::Error()};
  }
  return {Level::none, core::Error::New("invalid log level: [[" + std::string(text) + "]]")};
}

std::string ParametersString(const Parameters& p) { return JoinEntries(p, "[", " ", "]"); }

std::string Payload::RoutingKey() const {
  std::string_view src = Source;
  while (!src.empty() && src.back() == '/') src.remove_suffix(1);
  std::string base;
  if (Source.empty()) {
    base = ".";
  } else if (src.empty()) {
    base = "/";
  } else {
    auto slash = src.rfind('/');
    base = std::string(slash == std::string_view::npos ? src : src.substr(slash + 1));
  }
  return base + "." + ToString(Level);
}

core::Result<void> Payload::Validate() const {
  if (Version != 1) return MessageError("common.unsupportedVersion", {std::to_string(Version)});
  if (!IsEventTimeStamp(TimeStamp)) return InvalidTimestampError(TimeStamp);
  if (auto r = ValidateProperties(Properties); !r) return r;
  if (!Known(Level)) return MessageError("common.invalidLevel", {ToString(Level)});
  if (Source.empty()) return MessageError("common.missingField", {"source"});
  return core::Ok();
}

namespace {

// The level is written and read by its name.
Member<Payload> levelMember() {
  return {"level", "Level",
          [](const JSONValue& v, Payload& p) -> core::Result<void> {
            const JSONValue* lv = FindMember(v, "level");
            if (lv == nullptr) return core::Ok();
            auto text = core::JsonAsString(*lv, "level");
            if (!text) return text.error();
            auto [level, err] = ParseLevel(*text);
            if (err) return err;
            p.Level = level;
            return core::Ok();
          },
          [](core::JsonWriter& w, const Payload& p) -> core::Result<void> {
            w.Key("level").String(ToString(p.Level));
            return core::Ok();
          },
          [](const Payload& p) { return ToString(p.Level); },
          [](core::JsonCursor& c, Payload& p) {
            if (c.Null()) return true;
            std::string text;
            if (c.Peek() != '"' || c.String(text)) return false;
            auto [level, err] = ParseLevel(text);
            if (err) return false;
            p.Level = level;
            return true;
          }};
}

const Members<Payload>& payloadMembers() {
  static const Members<Payload> m = {
      Int<Payload>("version", "Version", &Payload::Version),
      Text<Payload>("timeStamp", "TimeStamp", &Payload::TimeStamp),
      levelMember(),
      Text<Payload>("source", "Source", &Payload::Source),
      OptionalText<Payload>("messageKey", "MessageKey", &Payload::MessageKey),
      OptionalMap<Payload>("messageParameters", "MessageParameters", &Payload::MessageParameters),
      Text<Payload>("message", "Message", &Payload::Message),
      Props<Payload>("Properties", &Payload::Properties),
  };
  return m;
}

}  // namespace

}  // namespace event::log

namespace event {

template <>
struct RecordTraits<log::Payload> {
  static const Members<log::Payload>& members() { return log::payloadMembers(); }
  static constexpr std::string_view kReadName = "log.Payload";
  static constexpr std::string_view kUnmarshalName = "log.Payload";
};

template class RecordPayload<log::Payload>;
template class ScannedRecordPayload<log::Payload>;

}  // namespace event

namespace event::log {

core::Result<void> Payload::WriteJSON(core::JsonWriter& w) const {
  if (!Known(Level)) {
    return core::Error::New("invalid log level: " + std::to_string(static_cast<std::int64_t>(Level)));
  }
  return WriteMembers(w, payloadMembers(), *this);
}

namespace {

// `member` (the separator, the quoted name, ":{") and the texts of `m`.
void AppendTextMap(std::string& out, std::string_view member, const std::map<std::string, std::string>& m) {
  out += member;
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    core::AppendJsonString(out, k);
    out += ':';
    core::AppendJsonString(out, v);
  }
  out += '}';
}

// The properties member last written on this thread: the records of one
// calling place carry the same properties, so they are compared instead of
// being escaped again.
struct PropertiesText {
  std::vector<std::pair<std::string, std::string>> props;  // in key order
  std::string text;
};

// Equal texts; those of eight to sixteen bytes (most property names and
// values) are compared in two overlapping words, without a call.
bool SameText(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n < 8 || n > 16) return a == b;
  std::uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, a.data(), 8);
  std::memcpy(&a1, a.data() + n - 8, 8);
  std::memcpy(&b0, b.data(), 8);
  std::memcpy(&b1, b.data() + n - 8, 8);
  return a0 == b0 && a1 == b1;
}

bool SameProperties(const std::vector<std::pair<std::string, std::string>>& kept, const Properties& p) {
  if (kept.size() != p.size()) return false;
  auto k = kept.begin();
  for (const auto& [key, value] : p) {
    if (!SameText(k->first, key) || !SameText(k->second, value)) return false;
    ++k;
  }
  return true;
}

}  // namespace

// Member for member what payloadMembers() writes in the compact layout.
bool Payload::AppendJSON(std::string& out) const {
  if (!Known(Level)) return false;
  // The fixed text between the strings is put together first, so that each
  // run of it costs one append.
  constexpr std::string_view kVersion = "{\"version\":", kTimeStamp = ",\"timeStamp\":";
  constexpr std::string_view kLevel = ",\"level\":\"", kSource = "\",\"source\":";
  char fixed[64];
  char* end = std::copy(kVersion.begin(), kVersion.end(), fixed);
  end = std::to_chars(end, fixed + 40, Version).ptr;
  end = std::copy(kTimeStamp.begin(), kTimeStamp.end(), end);
  out.append(fixed, static_cast<std::size_t>(end - fixed));
  core::AppendJsonString(out, TimeStamp);
  const std::string_view level = names[static_cast<std::size_t>(Level)];
  end = std::copy(kLevel.begin(), kLevel.end(), fixed);
  end = std::copy(level.begin(), level.end(), end);
  end = std::copy(kSource.begin(), kSource.end(), end);
  out.append(fixed, static_cast<std::size_t>(end - fixed));
  core::AppendJsonString(out, Source);
  if (!MessageKey.empty()) {
    out += ",\"messageKey\":";
    core::AppendJsonString(out, MessageKey);
  }
  if (!MessageParameters.empty()) AppendTextMap(out, ",\"messageParameters\":{", MessageParameters);
  out += ",\"message\":";
  core::AppendJsonString(out, Message);
  if (!Properties.empty()) {
    constexpr std::string_view kMember = ",\"properties\":{";
    PropertiesText* last = ThreadCached<PropertiesText>();
    if (last == nullptr) {
      AppendTextMap(out, kMember, Properties);
    } else {
      if (last->text.empty() || !SameProperties(last->props, Properties)) {
        last->text.clear();
        AppendTextMap(last->text, kMember, Properties);
        last->props.assign(Properties.begin(), Properties.end());
      }
      out += last->text;
    }
  }
  out += '}';
  return true;
}

std::shared_ptr<Payload> NewPayload() {
  auto p = std::make_shared<Payload>();
  p->Version = 1;
  p->TimeStamp = TimeStampNow();
  p->Level = Level::none;
  p->Properties = DefaultPayloadProperties();
  return p;
}

}  // namespace event::log
