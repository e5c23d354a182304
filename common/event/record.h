// One member table per payload record: each member listed once, with its
// JSON name, its name in the record's text form and its kind; the reader,
// the writer and the text form all walk the same table, so a member cannot
// be added to one and forgotten in another.
//
//   const Members<Item>& itemMembers() {
//     static const Members<Item> m = {Text<Item>("user", "User", &Item::User),
//                                     Int<Item>("quantity", "Quantity", &Item::Quantity)};
//     return m;
//   }
//
// Reading follows the rules of decode.h; members are read, written and
// shown in table order. Members made by the makers below can also be read
// straight from the text (ScanMembers); a table with a member of its own
// making (without `scan`) is always read through the value readers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/json.h"
#include "common/core/text.h"
#include "common/core/result.h"
#include "common/event/decode.h"
#include "common/event/event.h"

namespace event {

// What a member made of a name found in the text.
enum class Scan : std::uint8_t {
  kNotMine,  // not this member's name
  kRead,     // this member's, its value read
  kFail,     // this member's (or equal to it but for case): read the general way
};

template <typename R>
struct Member {
  std::string_view json;  // the JSON member name
  std::string_view name;  // the name in the text form
  std::function<core::Result<void>(const JSONValue& obj, R& r)> read;
  // Writes key and value; may write nothing (members left out when empty).
  std::function<core::Result<void>(core::JsonWriter& w, const R& r)> write;
  std::function<std::string(const R& r)> text;
  // Reads the member's value straight from the text at the cursor; false
  // when it is not in the plain form.
  std::function<bool(core::JsonCursor& c, R& r)> scan = {};
  // For the members of a base record, which have no name of their own: the
  // member among them that a name found in the text is for, its value read
  // (see ScanKey).
  std::function<Scan(std::string_view key, core::JsonCursor& c, R& r, const void*& read)> scanBase = {};
};

template <typename R>
using Members = std::vector<Member<R>>;

// Reads the members of `v`, which must be a record (see CheckRecord), into
// `out`.
template <typename R>
core::Result<void> ReadMembers(const JSONValue& v, std::string_view what, const Members<R>& members, R& out) {
  if (auto r = CheckRecord(v, what); !r) return r;
  for (const Member<R>& m : members) {
    if (auto r = m.read(v, out); !r) return r;
  }
  return core::Ok();
}

// The member of `members` that the name `key` is for, its value read and
// `read` set to that member. A name equal to a member's but for case fails:
// the value readers would take it when the member itself is absent. Names
// are told apart by length first, so most members cost one compare and no
// call.
template <typename R>
Scan ScanKey(const Members<R>& members, std::string_view key, core::JsonCursor& c, R& out, const void*& read) {
  for (const Member<R>& m : members) {
    if (m.scanBase) {
      if (Scan s = m.scanBase(key, c, out, read); s != Scan::kNotMine) return s;
      continue;
    }
    if (!m.scan) return Scan::kFail;
    if (key.size() != m.json.size()) continue;
    if (key == m.json) {
      read = &m;
      return m.scan(c, out) ? Scan::kRead : Scan::kFail;
    }
    if (core::EqualFold(key, m.json)) return Scan::kFail;
  }
  return Scan::kNotMine;
}

// Reads the record at the cursor (an object, or null for nothing) into
// `out` straight from the text, as ReadMembers would read its value; false
// when the text is not in the plain form (see decode.h), repeats a member
// or names one with escapes.
template <typename R>
bool ScanMembers(core::JsonCursor& c, const Members<R>& members, R& out) {
  for (const Member<R>& m : members) {
    if (!m.scan && !m.scanBase) return false;
  }
  if (c.Null()) return true;
  if (c.Peek() != '{') return false;
  c.Enter();
  constexpr std::size_t kMaxSeen = 32;
  const void* seen[kMaxSeen];  // the members read, told by their table entries
  std::size_t nseen = 0;
  while (c.More()) {
    std::string_view key = c.RawKey();
    if (key.find('\\') != std::string_view::npos) return false;
    const void* read = nullptr;
    Scan s = ScanKey(members, key, c, out, read);
    if (s == Scan::kFail) return false;
    if (s == Scan::kNotMine) {
      if (c.Skip()) return false;
      continue;
    }
    // A repeated member: the value readers keep the last one only.
    for (std::size_t i = 0; i < nseen; ++i) {
      if (seen[i] == read) return false;
    }
    if (nseen == kMaxSeen) return false;
    seen[nseen++] = read;
  }
  return true;
}

// Writes the record as one JSON object.
template <typename R>
core::Result<void> WriteMembers(core::JsonWriter& w, const Members<R>& members, const R& rec) {
  w.BeginObject();
  for (const Member<R>& m : members) {
    if (auto r = m.write(w, rec); !r) return r;
  }
  w.EndObject();
  return core::Ok();
}

// "{Name:value Other:value}", with `open` in place of "{" ("&{" for the
// payload itself).
template <typename R>
std::string MembersText(const Members<R>& members, const R& rec, std::string_view open = "{") {
  std::string out(open);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ' ';
    out += members[i].name;
    out += ':';
    out += members[i].text(rec);
  }
  return out + "}";
}

// A text, always written.
template <typename R>
Member<R> Text(std::string_view json, std::string_view name, std::string R::*field) {
  return {json, name, [json, field](const JSONValue& v, R& r) { return ReadString(v, json, r.*field); },
          [key = core::JsonKey(json), field](core::JsonWriter& w, const R& r) -> core::Result<void> {
            w.Member(key, r.*field);
            return core::Ok();
          },
          [field](const R& r) { return r.*field; },
          [field](core::JsonCursor& c, R& r) { return ScanString(c, r.*field); }};
}

// A signed 64-bit integer, always written.
template <typename R>
Member<R> Int(std::string_view json, std::string_view name, std::int64_t R::*field) {
  return {json, name, [json, field](const JSONValue& v, R& r) { return ReadInt(v, json, r.*field); },
          [key = core::JsonKey(json), field](core::JsonWriter& w, const R& r) -> core::Result<void> {
            w.Member(key, r.*field);
            return core::Ok();
          },
          [field](const R& r) { return std::to_string(r.*field); },
          [field](core::JsonCursor& c, R& r) { return ScanInt(c, r.*field); }};
}

// A text, left out when empty.
template <typename R>
Member<R> OptionalText(std::string_view json, std::string_view name, std::string R::*field) {
  Member<R> m = Text<R>(json, name, field);
  m.write = [key = core::JsonKey(json), field](core::JsonWriter& w, const R& r) -> core::Result<void> {
    if (!(r.*field).empty()) w.Member(key, r.*field);
    return core::Ok();
  };
  return m;
}

// A map of texts, left out when empty.
template <typename R>
Member<R> OptionalMap(std::string_view json, std::string_view name, std::map<std::string, std::string> R::*field) {
  return {json, name, [json, field](const JSONValue& v, R& r) { return ReadStringMap(v, json, r.*field); },
          [json, field](core::JsonWriter& w, const R& r) -> core::Result<void> {
            if (!(r.*field).empty()) w.Member(json, r.*field);
            return core::Ok();
          },
          [field](const R& r) { return MapText(r.*field); },
          [field](core::JsonCursor& c, R& r) { return ScanStringMap(c, r.*field); }};
}

// A list of texts, left out when empty.
template <typename R>
Member<R> TextList(std::string_view json, std::string_view name, std::vector<std::string> R::*field) {
  return {json, name, [json, field](const JSONValue& v, R& r) { return ReadStringList(v, json, r.*field); },
          [json, field](core::JsonWriter& w, const R& r) -> core::Result<void> {
            WriteStringList(w, json, r.*field);
            return core::Ok();
          },
          [field](const R& r) { return ListText(r.*field); },
          [field](core::JsonCursor& c, R& r) { return ScanStringList(c, r.*field); }};
}

// The payload properties under "properties", left out when empty.
template <typename R>
Member<R> Props(std::string_view name, Properties R::*field) {
  return {"properties", name, [field](const JSONValue& v, R& r) { return ReadStringMap(v, "properties", r.*field); },
          [field](core::JsonWriter& w, const R& r) -> core::Result<void> {
            WriteProperties(w, r.*field);
            return core::Ok();
          },
          [field](const R& r) { return MapText(r.*field); },
          [field](core::JsonCursor& c, R& r) { return ScanStringMap(c, r.*field); }};
}

// Any JSON value (numbers read as doubles), always written.
template <typename R>
Member<R> Any(std::string_view json, std::string_view name, JSONValue R::*field) {
  return {json, name,
          [json, field](const JSONValue& v, R& r) -> core::Result<void> {
            ReadAny(v, json, r.*field);
            return core::Ok();
          },
          [key = core::JsonKey(json), field](core::JsonWriter& w, const R& r) -> core::Result<void> {
            w.Key(key).Value(r.*field);
            return core::Ok();
          },
          [field](const R& r) { return ValueText(r.*field); },
          [field](core::JsonCursor& c, R& r) { return ScanAny(c, r.*field); }};
}

// Any JSON value, left out when null.
template <typename R>
Member<R> OptionalAny(std::string_view json, std::string_view name, JSONValue R::*field) {
  Member<R> m = Any<R>(json, name, field);
  m.write = [key = core::JsonKey(json), field](core::JsonWriter& w, const R& r) -> core::Result<void> {
    if (!(r.*field).is_null()) w.Key(key).Value(r.*field);
    return core::Ok();
  };
  return m;
}

// The members of a base record B of R: read and written among R's own (the
// JSON object is flat), shown as the nested record `name` in the text form.
template <typename R, typename B>
Member<R> Base(std::string_view name, const Members<B>& members) {
  return {"", name,
          [&members](const JSONValue& v, R& r) -> core::Result<void> {
            for (const Member<B>& m : members) {
              if (auto e = m.read(v, static_cast<B&>(r)); !e) return e;
            }
            return core::Ok();
          },
          [&members](core::JsonWriter& w, const R& r) -> core::Result<void> {
            for (const Member<B>& m : members) {
              if (auto e = m.write(w, static_cast<const B&>(r)); !e) return e;
            }
            return core::Ok();
          },
          [&members](const R& r) { return MembersText(members, static_cast<const B&>(r)); },
          {},
          [&members](std::string_view key, core::JsonCursor& c, R& r, const void*& read) {
            return ScanKey(members, key, c, static_cast<B&>(r), read);
          }};
}

// A nested record, always written; `what` names it in reading errors.
template <typename R, typename T>
Member<R> Nested(std::string_view json, std::string_view name, T R::*field, const Members<T>& members,
                 std::string_view what) {
  return {json, name,
          [json, field, &members, what](const JSONValue& v, R& r) -> core::Result<void> {
            const JSONValue* m = FindMember(v, json);
            if (m == nullptr) return core::Ok();
            return ReadMembers(*m, what, members, r.*field);
          },
          [key = core::JsonKey(json), field, &members](core::JsonWriter& w, const R& r) {
            w.Key(key);
            return WriteMembers(w, members, r.*field);
          },
          [field, &members](const R& r) { return MembersText(members, r.*field); },
          [field, &members](core::JsonCursor& c, R& r) { return ScanMembers(c, members, r.*field); }};
}

// An optional list of records: null when absent, [] when empty.
template <typename R, typename T>
Member<R> List(std::string_view json, std::string_view name, std::optional<std::vector<T>> R::*field,
               const Members<T>& members, std::string_view what) {
  return {json, name,
          [json, field, &members, what](const JSONValue& v, R& r) {
            return ReadList(v, json, r.*field,
                            [&](const JSONValue& e, T& out) { return ReadMembers(e, what, members, out); });
          },
          [json, field, &members](core::JsonWriter& w, const R& r) {
            return WriteOptionalList(w, json, r.*field,
                                     [&](core::JsonWriter& ww, const T& e) { return WriteMembers(ww, members, e); });
          },
          [field, &members](const R& r) {
            return OptionalListText(r.*field, [&](const T& e) { return MembersText(members, e); });
          },
          [field, &members](core::JsonCursor& c, R& r) {
            if (c.Null()) return true;
            if (c.Peek() != '[') return false;
            c.Enter();
            std::vector<T> list;
            while (c.More()) {
              if (!ScanMembers(c, members, list.emplace_back())) return false;
            }
            r.*field = std::move(list);
            return true;
          }};
}

// The members of RecordPayload and ScannedRecordPayload; a record's .cpp
// instantiates them after its RecordTraits.
template <typename Self, typename Base>
core::Result<void> RecordPayload<Self, Base>::WriteJSON(core::JsonWriter& w) const {
  return WriteMembers(w, RecordTraits<Self>::members(), static_cast<const Self&>(*this));
}

template <typename Self, typename Base>
std::string RecordPayload<Self, Base>::String() const {
  return MembersText(RecordTraits<Self>::members(), static_cast<const Self&>(*this), "&{");
}

template <typename Self, typename Base>
core::Result<void> RecordPayload<Self, Base>::FromJSON(const JSONValue& v) {
  Self p;
  if (auto r = ReadMembers(v, RecordTraits<Self>::kReadName, RecordTraits<Self>::members(), p); !r) return r;
  static_cast<Self&>(*this) = std::move(p);
  return core::Ok();
}

template <typename Self, typename Base>
core::Result<void> RecordPayload<Self, Base>::UnmarshalJSON(std::string_view text) {
  return UnmarshalRecord(text, RecordTraits<Self>::kUnmarshalName, static_cast<Self&>(*this));
}

template <typename Self>
bool ScannedRecordPayload<Self>::ScanJSON(core::JsonCursor& c) {
  Self p;
  if (!ScanMembers(c, RecordTraits<Self>::members(), p)) return false;
  static_cast<Self&>(*this) = std::move(p);
  return true;
}

}  // namespace event
