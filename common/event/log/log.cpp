#include "common/event/log/log.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/json.h"
#include "common/core/jsonplain.h"
#include "common/core/shortcopy.h"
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

bool SameProperties(const std::vector<std::pair<std::string, std::string>>& kept, const Properties& p) {
  if (kept.size() != p.size()) return false;
  auto k = kept.begin();
  for (const auto& [key, value] : p) {
    if (!core::SameText(k->first, key) || !core::SameText(k->second, value)) return false;
    ++k;
  }
  return true;
}

// Writes a record through a pointer into `out`, grown once to `room` bytes
// beyond its text, mostly all the record takes: the fixed parts and the
// plain texts then cost no call each. Each text makes sure of its own room
// and of the fixed run after it, so that the parameters need not be walked
// twice. A text with a byte to escape, rare in log records, is appended by
// core::AppendJsonString and the room made again after it.
class RecordText {
 public:
  RecordText(std::string& out, std::size_t room) : out_(out) { Grow(room); }
  RecordText(const RecordText&) = delete;
  RecordText& operator=(const RecordText&) = delete;
  // Drops what is left of the room.
  ~RecordText() { out_.resize(static_cast<std::size_t>(d_ - out_.data())); }

  // At least `n` bytes of room.
  void Room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - d_) < n) Grow(n);
  }
  void Raw(std::string_view s) {
    core::CopyShort(d_, s.data(), s.size());
    d_ += s.size();
  }
  void Char(char c) { *d_++ = c; }
  void Int(std::int64_t v) { d_ = std::to_chars(d_, d_ + 20, v).ptr; }
  void Text(std::string_view s) {
    // Past a text the longest fixed run, up to the next text or the end.
    constexpr std::size_t kRun = 64;
    Room(s.size() + 2 + kRun);
    if (core::JsonPlain(s)) {
      *d_ = '"';
      core::CopyShort(d_ + 1, s.data(), s.size());
      d_[s.size() + 1] = '"';
      d_ += s.size() + 2;
      return;
    }
    out_.resize(static_cast<std::size_t>(d_ - out_.data()));
    d_ = nullptr;
    core::AppendJsonString(out_, s);
    Grow(kRun);
  }
  // `member` (the separator, the quoted name, ":{") and the texts of `m`.
  void Map(std::string_view member, const std::map<std::string, std::string>& m) {
    Raw(member);
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) Char(',');
      first = false;
      Text(k);
      Char(':');
      Text(v);
    }
    Char('}');
  }

 private:
  // Room for `room` more bytes after what is written (the end of `out_`
  // when nothing is being written into it).
  void Grow(std::size_t room) {
    const std::size_t at = d_ == nullptr ? out_.size() : static_cast<std::size_t>(d_ - out_.data());
    out_.resize(at + room);
    d_ = out_.data() + at;
    end_ = d_ + room;
  }

  std::string& out_;
  char* d_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace

// Member for member what payloadMembers() writes in the compact layout.
bool Payload::AppendJSON(std::string& out) const {
  if (!Known(Level)) return false;
  constexpr std::string_view kParameters = ",\"messageParameters\":{", kProperties = ",\"properties\":{";
  // The properties are mostly those of the record before: their text is
  // kept and reused while they compare equal.
  const std::string* props = nullptr;
  if (!Properties.empty()) {
    if (PropertiesText* last = ThreadCached<PropertiesText>(); last != nullptr) {
      if (last->text.empty() || !SameProperties(last->props, Properties)) {
        last->text.clear();
        AppendTextMap(last->text, kProperties, Properties);
        last->props.assign(Properties.begin(), Properties.end());
      }
      props = &last->text;
    }
  }
  // The member names, the level, the version's digits, quotes and braces
  // take less than 160 bytes, which leaves room for short parameters; the
  // texts are counted unescaped, and a longer record makes its room as it
  // goes.
  RecordText t(out, 256 + TimeStamp.size() + Source.size() + MessageKey.size() + Message.size() +
                        (props != nullptr ? props->size() : 0));
  t.Raw("{\"version\":");
  t.Int(Version);
  t.Raw(",\"timeStamp\":");
  t.Text(TimeStamp);
  t.Raw(",\"level\":\"");
  t.Raw(names[static_cast<std::size_t>(Level)]);
  t.Raw("\",\"source\":");
  t.Text(Source);
  if (!MessageKey.empty()) {
    t.Raw(",\"messageKey\":");
    t.Text(MessageKey);
  }
  if (!MessageParameters.empty()) t.Map(kParameters, MessageParameters);
  t.Raw(",\"message\":");
  t.Text(Message);
  if (props != nullptr) {
    t.Room(props->size() + 1);
    t.Raw(*props);
  } else if (!Properties.empty()) {
    t.Map(kProperties, Properties);
  }
  t.Char('}');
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
