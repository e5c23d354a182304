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
// shown in table order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/json.h"
#include "common/core/result.h"
#include "common/event/decode.h"
#include "common/event/event.h"

namespace event {

template <typename R>
struct Member {
  std::string_view json;  // the JSON member name
  std::string_view name;  // the name in the text form
  std::function<core::Result<void>(const JSONValue& obj, R& r)> read;
  // Writes key and value; may write nothing (members left out when empty).
  std::function<core::Result<void>(core::JsonWriter& w, const R& r)> write;
  std::function<std::string(const R& r)> text;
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
          [json, field](core::JsonWriter& w, const R& r) -> core::Result<void> {
            w.Key(json).String(r.*field);
            return core::Ok();
          },
          [field](const R& r) { return r.*field; }};
}

// A signed 64-bit integer, always written.
template <typename R>
Member<R> Int(std::string_view json, std::string_view name, std::int64_t R::*field) {
  return {json, name, [json, field](const JSONValue& v, R& r) { return ReadInt(v, json, r.*field); },
          [json, field](core::JsonWriter& w, const R& r) -> core::Result<void> {
            w.Member(json, r.*field);
            return core::Ok();
          },
          [field](const R& r) { return std::to_string(r.*field); }};
}

// A text, left out when empty.
template <typename R>
Member<R> OptionalText(std::string_view json, std::string_view name, std::string R::*field) {
  Member<R> m = Text<R>(json, name, field);
  m.write = [json, field](core::JsonWriter& w, const R& r) -> core::Result<void> {
    if (!(r.*field).empty()) w.Key(json).String(r.*field);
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
          [field](const R& r) { return MapText(r.*field); }};
}

// A list of texts, left out when empty.
template <typename R>
Member<R> TextList(std::string_view json, std::string_view name, std::vector<std::string> R::*field) {
  return {json, name, [json, field](const JSONValue& v, R& r) { return ReadStringList(v, json, r.*field); },
          [json, field](core::JsonWriter& w, const R& r) -> core::Result<void> {
            WriteStringList(w, json, r.*field);
            return core::Ok();
          },
          [field](const R& r) { return ListText(r.*field); }};
}

// The payload properties under "properties", left out when empty.
template <typename R>
Member<R> Props(std::string_view name, Properties R::*field) {
  return {"properties", name, [field](const JSONValue& v, R& r) { return ReadStringMap(v, "properties", r.*field); },
          [field](core::JsonWriter& w, const R& r) -> core::Result<void> {
            WriteProperties(w, r.*field);
            return core::Ok();
          },
          [field](const R& r) { return MapText(r.*field); }};
}

// Any JSON value (numbers read as doubles), always written.
template <typename R>
Member<R> Any(std::string_view json, std::string_view name, JSONValue R::*field) {
  return {json, name,
          [json, field](const JSONValue& v, R& r) -> core::Result<void> {
            ReadAny(v, json, r.*field);
            return core::Ok();
          },
          [json, field](core::JsonWriter& w, const R& r) -> core::Result<void> {
            w.Key(json).Value(r.*field);
            return core::Ok();
          },
          [field](const R& r) { return ValueText(r.*field); }};
}

// Any JSON value, left out when null.
template <typename R>
Member<R> OptionalAny(std::string_view json, std::string_view name, JSONValue R::*field) {
  Member<R> m = Any<R>(json, name, field);
  m.write = [json, field](core::JsonWriter& w, const R& r) -> core::Result<void> {
    if (!(r.*field).is_null()) w.Key(json).Value(r.*field);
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
          [&members](const R& r) { return MembersText(members, static_cast<const B&>(r)); }};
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
          [json, field, &members](core::JsonWriter& w, const R& r) {
            w.Key(json);
            return WriteMembers(w, members, r.*field);
          },
          [field, &members](const R& r) { return MembersText(members, r.*field); }};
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
          }};
}

}  // namespace event
