// Reading and writing helpers shared by the payload packages.
//
// Decoding rules for every record: member names match exactly, or else
// without regard to case; a member that is absent or null leaves the field
// at its zero value; a member of the wrong JSON kind (or a number that does
// not fit the field) fails the whole record with the reader's error; members
// the record does not have are ignored. Numbers inside free JSON values keep
// what the reader made of them: integers that fit 64 bits exactly, others as
// doubles, so a payload passed on keeps its digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/json.h"
#include "common/core/result.h"
#include "common/event/event.h"

namespace event {

// The member of `obj` named `key` (exact match first, then the first member
// equal without regard to ASCII case); nullptr when absent or null.
const JSONValue* FindMember(const JSONValue& obj, std::string_view key);

// True when `obj` has the member (null included), matched as above.
bool HasMember(const JSONValue& obj, std::string_view key);

// Reads exactly one JSON value; an error unless it is an object or null
// (null yields the empty object). `what` names the record in the error:
// "json: cannot unmarshal array into value of type <what>".
core::Result<JSONValue> ParseRecord(std::string_view text, std::string_view what);
// The same check for a value already read.
core::Result<void> CheckRecord(const JSONValue& v, std::string_view what);

// Member readers following the rules above; `out` is left unchanged when
// the member is absent or null.
core::Result<void> ReadString(const JSONValue& obj, std::string_view key, std::string& out);
core::Result<void> ReadInt(const JSONValue& obj, std::string_view key, std::int64_t& out);
core::Result<void> ReadStringMap(const JSONValue& obj, std::string_view key,
                                 std::map<std::string, std::string>& out);
core::Result<void> ReadStringList(const JSONValue& obj, std::string_view key,
                                  std::vector<std::string>& out);
// A list of records under `key`: absent or null leaves `out` unchanged, a
// list is read element by element with `readElem(const JSONValue&, T&)`.
template <typename T, typename F>
core::Result<void> ReadList(const JSONValue& obj, std::string_view key, std::optional<std::vector<T>>& out,
                            F readElem) {
  const JSONValue* m = FindMember(obj, key);
  if (!m) return core::Ok();
  if (!m->is_array()) {
    JSONValue probe = JSONValue::object();
    probe[std::string(key)] = *m;
    auto r = core::GetArray(probe, key);
    return r ? core::Error::New("json: cannot read field \"" + std::string(key) + "\"") : r.error();
  }
  std::vector<T> list(m->size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (auto r = readElem((*m)[i], list[i]); !r) return r;
  }
  out = std::move(list);
  return core::Ok();
}

// Any JSON value, numbers as read; absent and null give null.
void ReadAny(const JSONValue& obj, std::string_view key, JSONValue& out);

// A copy of `v` in which every number is a double: the form in which
// values are printed as text (a million prints as 1e+06).
JSONValue NumbersAsDoubles(const JSONValue& v);

// The default text form of a JSON value (core::DefaultText), its numbers
// printed as doubles.
std::string ValueText(const JSONValue& v);

// Readers straight from the text (a core::JsonCursor at the member's
// value), for the common plain forms only: each returns false when the
// value is not in the form it reads (another kind, a number that needs the
// general conversion, a string that does not read, nesting deeper than a
// few levels), and the caller then reads the whole text through the value
// readers above, which give the result or word the error. Null leaves
// `out` unchanged, as above.
bool ScanString(core::JsonCursor& c, std::string& out);
bool ScanInt(core::JsonCursor& c, std::int64_t& out);
bool ScanStringMap(core::JsonCursor& c, std::map<std::string, std::string>& out);
bool ScanStringList(core::JsonCursor& c, std::vector<std::string>& out);
// Any value, numbers as ReadAny has them; null gives null.
bool ScanAny(core::JsonCursor& c, JSONValue& out, int depth = 0);

// The entries of a map as key ":" value, joined by `sep`, between `open`
// and `close`.
std::string JoinEntries(const std::map<std::string, std::string>& m, std::string_view open,
                        std::string_view sep, std::string_view close);
// JoinEntries appended to `s`.
void AppendEntries(std::string& s, const std::map<std::string, std::string>& m, std::string_view open,
                   std::string_view sep, std::string_view close);
// "map[k:v k2:v2]".
inline std::string MapText(const std::map<std::string, std::string>& m) { return JoinEntries(m, "map[", " ", "]"); }

// Reads `text` (exactly one JSON value) into `record` through its FromJSON.
template <typename R>
core::Result<void> UnmarshalRecord(std::string_view text, std::string_view what, R& record) {
  auto v = ParseRecord(text, what);
  if (!v) return v.error();
  return record.FromJSON(*v);
}

// Writes an optional list under `key`: null when absent, else each element
// through `writeElem(core::JsonWriter&, const T&)`, which may fail.
template <typename T, typename F>
core::Result<void> WriteOptionalList(core::JsonWriter& w, std::string_view key,
                                     const std::optional<std::vector<T>>& list, F writeElem) {
  w.Key(key);
  if (!list) {
    w.Null();
    return core::Ok();
  }
  w.BeginArray();
  for (const auto& e : *list) {
    if (auto r = writeElem(w, e); !r) return r;
  }
  w.EndArray();
  return core::Ok();
}

// The text forms of an optional list's elements joined by blanks, in brackets.
template <typename T, typename F>
std::string OptionalListText(const std::optional<std::vector<T>>& list, F text) {
  std::string s = "[";
  if (list) {
    for (std::size_t i = 0; i < list->size(); ++i) s += (i ? " " : "") + text((*list)[i]);
  }
  return s + "]";
}
// "[a b c]".
std::string ListText(const std::vector<std::string>& l);

// Writes `p` under "properties" when not empty.
void WriteProperties(core::JsonWriter& w, const Properties& p);
// Writes a list of texts under `key` when not empty.
void WriteStringList(core::JsonWriter& w, std::string_view key, const std::vector<std::string>& l);

// The catalog message `id` with the positional parameters p1, p2.
std::string Message(std::string_view id, const std::vector<std::string>& params);
core::Error MessageError(std::string_view id, const std::vector<std::string>& params);
// common.invalidTimestamp for the stamp, which is followed by the form wanted.
core::Error InvalidTimestampError(std::string_view stamp);

}  // namespace event
