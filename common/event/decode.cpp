/*
 * Moves record fields between JSON and C++ values, and renders maps, lists and free values as
 * text. Reading has two paths. The Read functions look a member up in a parsed tree and report a
 * worded error, while the Scan functions take the value straight from a text cursor and report
 * only true or false. A Scan function may have moved the cursor before it gives up, so after false
 * the caller starts again from the whole text. The functions share no state.
 */
#include "common/event/decode.h"

#include <optional>

#include "common/core/text.h"


namespace event {
namespace {

// A member found in an object: its actual name and its value.
struct Found {
  // Both pointers lead into the searched object, so a Found is good only while that object lives
  // unchanged. A null `key` means no member; a member holding JSON null still counts as found.
  const std::string* key = nullptr;
  const JSONValue* value = nullptr;
  explicit operator bool() const { return key != nullptr; }
};

// The member in `obj` (exact name first, then case-insensitive), found with
// one lookup so that the readers need not look it up again by name.
Found FindKey(const JSONValue& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  const auto& members = obj.get_ref<const JSONValue::object_t&>();
  auto it = members.find(key);
  if (it != members.end()) return {&it->first, &it->second};
  // Reached only without an exact match. Members come in key order, so for "id" an object with
  // "ID" and "Id" gives "ID".
  for (const auto& [k, v] : members) {
    if (core::EqualFold(k, key)) return {&k, &v};
  }
  return {};
}

std::string KindName(const JSONValue& v) {
  switch (v.type()) {
    case JSONValue::value_t::string: return "string";
    case JSONValue::value_t::boolean: return "bool";
    case JSONValue::value_t::null: return "null";
    case JSONValue::value_t::object: return "object";
    case JSONValue::value_t::array: return "array";
    // Signed, unsigned and floating numbers share one word.
    default: return "number";
  }
}

}  // namespace

const JSONValue* FindMember(const JSONValue& obj, std::string_view key) {
  Found f = FindKey(obj, key);
  if (!f) return nullptr;
  return f.value->is_null() ? nullptr : f.value;
}

bool HasMember(const JSONValue& obj, std::string_view key) { return static_cast<bool>(FindKey(obj, key)); }

core::Result<void> CheckRecord(const JSONValue& v, std::string_view what) {
  // Null passes too. The member readers then find nothing in it, because FindKey gives no member
  // for a value that is not an object.
  if (v.is_object() || v.is_null()) return core::Ok();
  return core::Error::New("json: cannot unmarshal " + KindName(v) + " into value of type " +
                          std::string(what));
}

core::Result<JSONValue> ParseRecord(std::string_view text, std::string_view what) {
  auto v = core::ParseJson(text);
  if (!v) return v.error();
  if (auto r = CheckRecord(*v, what); !r) return r.error();
  if (v->is_null()) return JSONValue::object();
  // Moved out, so the parsed tree is not copied into the result.
  return std::move(*v);
}

core::Result<void> ReadString(const JSONValue& obj, std::string_view key, std::string& out) {
  Found f = FindKey(obj, key);
  if (!f) return core::Ok();
  // The common case without copies; the core reader words the errors.
  if (f.value->is_string()) {
    out = f.value->get_ref<const std::string&>();
    return core::Ok();
  }
  // Null arrives here as well as the wrong kinds. The name passed is the one found in the object,
  // which may differ in case from `key`.
  auto r = core::GetString(obj, *f.key, out);
  if (!r) return r.error();
  out = std::move(*r);
  return core::Ok();
}

core::Result<void> ReadInt(const JSONValue& obj, std::string_view key, std::int64_t& out) {
  Found f = FindKey(obj, key);
  if (!f) return core::Ok();
  if (f.value->is_number()) {
    // A number without an int64 form gives nothing here and goes on to the core reader below.
    if (std::optional<std::int64_t> i = core::JsonNumberAsInt(core::JsonNumberOf(*f.value))) {
      out = *i;
      return core::Ok();
    }
  }
  // The core reader words the errors.
  auto r = core::GetInt(obj, *f.key, out);
  if (!r) return r.error();
  out = *r;
  return core::Ok();
}

core::Result<void> ReadStringMap(const JSONValue& obj, std::string_view key,
                                 std::map<std::string, std::string>& out) {
  Found f = FindKey(obj, key);
  // Null must return here: GetStringMap is not given the current `out`, so its result could not
  // preserve it.
  if (!f || f.value->is_null()) return core::Ok();
  // The common case, an object of texts, read in place; anything else goes
  // to the core reader, which words the errors.
  if (f.value->is_object()) {
    // Filled aside so that `out` changes only on success. With {"a":"x","b":1}, "a" is copied, "b"
    // stops the loop, and the core reader starts over on the whole member.
    std::map<std::string, std::string> m;
    bool texts = true;
    for (const auto& [k, v] : f.value->get_ref<const JSONValue::object_t&>()) {
      if (!v.is_string()) {
        texts = false;
        break;
      }
      // Both maps keep ascending key order, so each entry goes at the end.
      m.emplace_hint(m.end(), k, v.get_ref<const std::string&>());
    }
    if (texts) {
      out = std::move(m);
      return core::Ok();
    }
  }
  auto r = core::GetStringMap(obj, *f.key);
  if (!r) return r.error();
  out = std::move(*r);
  return core::Ok();
}

core::Result<void> ReadStringList(const JSONValue& obj, std::string_view key,
                                  std::vector<std::string>& out) {
  Found f = FindKey(obj, key);
  if (!f) return core::Ok();
  const std::string* k = f.key;
  auto arr = core::GetArray(obj, *k, true);
  if (!arr) return arr.error();
  // A successful result can still hold a null pointer, meaning there is no list to read, and `out`
  // stays as it is.
  if (!*arr) return core::Ok();
  std::vector<std::string> list;
  list.reserve((*arr)->size());
  for (const auto& e : **arr) {
    auto s = core::JsonAsString(e, *k);
    if (!s) return s.error();
    list.push_back(std::move(*s));
  }
  out = std::move(list);
  return core::Ok();
}

// Rebuilds objects and arrays recursively and copies other values as they are. Integers beyond
// 2^53 may lose digits: 9007199254740993 becomes 9007199254740992. Use the result for printing,
// not for passing a payload on.
JSONValue NumbersAsDoubles(const JSONValue& v) {
  switch (v.type()) {
    case JSONValue::value_t::number_integer:
      return static_cast<double>(v.get<std::int64_t>());
    case JSONValue::value_t::number_unsigned:
      return static_cast<double>(v.get<std::uint64_t>());
    case JSONValue::value_t::object: {
      JSONValue o = JSONValue::object();
      for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = NumbersAsDoubles(*it);
      return o;
    }
    case JSONValue::value_t::array: {
      JSONValue a = JSONValue::array();
      for (const auto& e : v) a.push_back(NumbersAsDoubles(e));
      return a;
    }
    default:
      return v;
  }
}

void ReadAny(const JSONValue& obj, std::string_view key, JSONValue& out) {
  const JSONValue* m = FindMember(obj, key);
  // Unlike the typed readers, this overwrites `out` with null when the member is absent.
  out = m ? *m : JSONValue();
}

bool ScanString(core::JsonCursor& c, std::string& out) {
  if (c.Null()) return true;
  if (c.Peek() != '"') return false;
  out.clear();
  // The cursor's read calls return true on failure, hence the negation. `out` is already cleared
  // by then, so its old text is gone even when this returns false.
  return !c.String(out);
}

bool ScanInt(core::JsonCursor& c, std::int64_t& out) {
  if (c.Null()) return true;
  const char k = c.Peek();
  if (k != '-' && (k < '0' || k > '9')) return false;
  core::JsonNumber n;
  if (c.Number(n)) return false;
  // Whole numbers in range read as integers, as core::JsonAsInt has it.
  std::optional<std::int64_t> i = core::JsonNumberAsInt(n);
  if (!i) return false;
  out = *i;
  return true;
}

bool ScanStringMap(core::JsonCursor& c, std::map<std::string, std::string>& out) {
  if (c.Null()) return true;
  if (c.Peek() != '{') return false;
  c.Enter();
  std::map<std::string, std::string> m;
  std::string key, value;
  while (c.More()) {
    // Both strings were moved from in the previous round, which leaves their content unspecified,
    // so they are cleared before reuse.
    key.clear();
    value.clear();
    // The order follows the text: name, kind of value, value. A null value inside the map also
    // returns false, though a null in place of the map is accepted.
    if (c.Key(key) || c.Peek() != '"' || c.String(value)) return false;
    // Of repeated names the last one wins, as in the value reader.
    m.insert_or_assign(std::move(key), std::move(value));
  }
  out = std::move(m);
  return true;
}

bool ScanStringList(core::JsonCursor& c, std::vector<std::string>& out) {
  if (c.Null()) return true;
  if (c.Peek() != '[') return false;
  c.Enter();
  std::vector<std::string> list;
  while (c.More()) {
    if (c.Peek() != '"') return false;
    // Reads directly into the new element; on failure the whole local list is dropped and `out` is
    // untouched.
    if (c.String(list.emplace_back())) return false;
  }
  out = std::move(list);
  return true;
}

bool ScanAny(core::JsonCursor& c, JSONValue& out, int depth) {
  // Deep values are rare; the value reader takes them without recursion.
  constexpr int kMaxScanDepth = 64;
  switch (c.Peek()) {
    case '{': {
      // The outermost container has depth 0, so 64 nested containers are read and the 65th is
      // refused. `out` may be partly filled when false comes back.
      if (depth >= kMaxScanDepth) return false;
      c.Enter();
      out = JSONValue::object();
      auto& members = out.get_ref<JSONValue::object_t&>();
      std::string key;
      while (c.More()) {
        key.clear();
        if (c.Key(key)) return false;
        JSONValue v;
        if (!ScanAny(c, v, depth + 1)) return false;
        members.insert_or_assign(std::move(key), std::move(v));
      }
      return true;
    }
    case '[': {
      if (depth >= kMaxScanDepth) return false;
      c.Enter();
      out = JSONValue::array();
      while (c.More()) {
        // The element is added first and filled in place. The reference from back() holds because
        // nothing more is added to this array until the nested call returns.
        out.push_back(JSONValue());
        if (!ScanAny(c, out.back(), depth + 1)) return false;
      }
      return true;
    }
    case '"': {
      std::string s;
      if (c.String(s)) return false;
      out = std::move(s);
      return true;
    }
    case 't':
    case 'f':
      out = c.Literal();
      return true;
    case 'n':
      // Called only to step past the word; its result is not needed.
      c.Literal();
      out = JSONValue();
      return true;
    default: {
      core::JsonNumber n;
      if (c.Number(n)) return false;
      // Keeping the number's own kind keeps its digits: 18446744073709551615 stays an exact
      // unsigned integer, where a double would round it.
      if (n.kind == core::JsonNumber::kInt) out = n.i;
      else if (n.kind == core::JsonNumber::kUint) out = n.u;
      else out = n.d;
      return true;
    }
  }
}

std::string ValueText(const JSONValue& v) { return core::DefaultText(NumbersAsDoubles(v)); }

// The entries {a:1, b:2} with "[", ", " and "]" give "[a:1, b:2]"; an empty map gives "[]".
// Nothing is escaped, so the text cannot be reliably split back into entries.
void AppendEntries(std::string& s, const std::map<std::string, std::string>& m, std::string_view open,
                   std::string_view sep, std::string_view close) {
  s += open;
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) s += sep;
    first = false;
    s += k;
    s += ':';
    s += v;
  }
  s += close;
}

std::string JoinEntries(const std::map<std::string, std::string>& m, std::string_view open,
                        std::string_view sep, std::string_view close) {
  std::string s;
  AppendEntries(s, m, open, sep, close);
  return s;
}

// Elements are not quoted: "a" and "b c" give "[a b c]".
std::string ListText(const std::vector<std::string>& l) {
  std::string s = "[";
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (i) s += ' ';
    s += l[i];
  }
  return s + "]";
}

void WriteProperties(core::JsonWriter& w, const Properties& p) {
  if (!p.empty()) w.Member("properties", p);
}

void WriteStringList(core::JsonWriter& w, std::string_view key, const std::vector<std::string>& l) {
  // Must come before Key, since a key once written needs a value after it.
  if (l.empty()) return;
  w.Key(key).BeginArray();
  for (const auto& s : l) w.String(s);
  w.EndArray();
}

}  // namespace event
