// JSON as the suite writes and reads it.
//
// Writing: JsonWriter streams tokens into a text, so a record writes its
// members in the order it declares them. Texts are escaped so that the output
// can be embedded in HTML (<, > and & become \u003c, \u003e, \u0026), control
// characters become \n, \r, \t or \u00XX, U+2028 and U+2029 become \u2028 and
// \u2029, and invalid UTF-8 is replaced by U+FFFD. Doubles are written in the
// shortest form that reads back to the same value, plain below 1e21 and from
// 1e-6 upward (3, 0.5, 123456789012), in exponent form outside that range with
// no leading zero in the exponent (1e+21, 1e-7). NaN and infinities cannot be
// written: the writer records an error and Finish() returns it.
//
// Two layouts: compact (no blanks between tokens) and indented (every member
// and element on its own line, two blanks per level, one blank after each
// colon, empty objects and arrays as {} and []).
//
// Reading: ParseJson accepts exactly one JSON value with nothing but white
// space around it. Invalid UTF-8 in strings and member names reads as U+FFFD
// per bad byte, as the writer writes it. The member accessors (GetString, GetInt, ...) give errors
// of one form:
//   json: missing field "count"
//   json: cannot unmarshal string into field "count" of type int64
//   json: cannot unmarshal number 1e+20 into field "count" of type int64
// (the JSON kind found: string, number, bool, null, object, array; for a
// number its text; the expected type: string, int64, uint64, float64, bool,
// object, array, map of string).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/core/error.h"
#include "common/core/result.h"

namespace core {

// Deepest nesting of arrays and objects that ParseJson and JsonWriter::Value
// accept; deeper input is refused with an error instead of exhausting the
// stack.
inline constexpr int kMaxJsonDepth = 10000;

// A member name with its compact written form (the separating comma, the
// name escaped and quoted, the colon) made once, for writers that write the
// same names over and over.
class JsonKey {
 public:
  explicit JsonKey(std::string_view name);

  std::string_view name() const { return name_; }
  // ,"name": (the comma left out before an object's first member).
  std::string_view written() const { return written_; }

 private:
  std::string name_;
  std::string written_;
};

class JsonWriter {
 public:
  // A writer for compact output, or indented output with `indent` set,
  // `width` blanks per level.
  explicit JsonWriter(bool indent = false, int width = 2);

  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  // Structure. Inside an object every value must be preceded by Key();
  // misuse (a value without a key, unbalanced End*) records an error.
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  // The same, the compact form appended as made once.
  JsonWriter& Key(const JsonKey& key);

  // Scalar values.
  JsonWriter& String(std::string_view text);
  JsonWriter& Int(std::int64_t v);
  JsonWriter& Uint(std::uint64_t v);
  // NaN and infinities record an error ("json: unsupported value: NaN").
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();

  // A pre-encoded JSON value, written with its tokens exactly as given (texts
  // and numbers unchanged); only the white space between tokens follows this
  // writer's layout. Text that is not one valid JSON value records an error.
  JsonWriter& Raw(std::string_view json);
  // A value already in the compact form this writer writes (one that
  // core::JsonForm took whole): appended as it stands in the compact
  // layout, laid out as Raw() lays it out in the indented one.
  JsonWriter& Written(std::string_view json);

  // A dynamic value: objects of nlohmann::json are written in ascending key
  // order, those of ordered_json in their insertion order; numbers keep their
  // kind (integer or double). Binary values record an error.
  JsonWriter& Value(const nlohmann::json& v);
  JsonWriter& Value(const nlohmann::ordered_json& v);

  // Key() followed by the value.
  JsonWriter& Member(std::string_view key, std::string_view text) { return Key(key).String(text); }
  JsonWriter& Member(std::string_view key, const char* text) { return Key(key).String(text); }
  JsonWriter& Member(std::string_view key, const std::string& text) { return Key(key).String(text); }
  JsonWriter& Member(std::string_view key, std::int64_t v) { return Key(key).Int(v); }
  JsonWriter& Member(std::string_view key, int v) { return Key(key).Int(v); }
  JsonWriter& Member(std::string_view key, std::uint64_t v) { return Key(key).Uint(v); }
  JsonWriter& Member(std::string_view key, double v) { return Key(key).Double(v); }
  JsonWriter& Member(std::string_view key, bool v) { return Key(key).Bool(v); }
  JsonWriter& Member(std::string_view key, const nlohmann::json& v) { return Key(key).Value(v); }
  // Key() and the value in one step, the value's state checks left out.
  JsonWriter& Member(const JsonKey& key, std::string_view text);
  JsonWriter& Member(const JsonKey& key, std::int64_t v);
  // A map of text to text, members in ascending key order (std::map order).
  JsonWriter& Member(std::string_view key, const std::map<std::string, std::string>& m);

  // The first error recorded, or no error.
  Error error() const { return err_; }

  // The finished text: an error when one was recorded, when no value was
  // written or when an object or array is still open.
  Result<std::string> Finish() const;

  // Finish(), moving the text out of the writer instead of copying it; the
  // writer then starts over as Reset() does.
  Result<std::string> TakeFinished();

  // Makes room for `n` bytes of text, for callers that know their output
  // is large.
  void Reserve(std::size_t n) { out_.reserve(n); }

  // The text written so far (whatever its state).
  const std::string& text() const { return out_; }

  // Moves the text written so far out of the writer and starts over as
  // Reset() does; check error() (or use Finish()) when completeness matters.
  std::string TakeText();

  // Starts over with an empty text and no error, keeping the layout.
  void Reset();

 private:
  enum class Ctx : std::uint8_t { kTop, kObject, kArray };
  struct Frame {
    Ctx ctx;
    bool empty;       // nothing written in this object or array yet
    bool want_value;  // in an object: a key was written, its value is due
  };
  bool BeforeValue();  // separators and indentation before a value
  bool BeforeKey();    // the checks and the comma before a member name
  bool BeforeKnownKey(const JsonKey& key);  // the compact name appended
  void Newline(std::size_t level);
  void Fail(std::string text);
  template <typename J>
  void WriteValue(const J& v, int depth);

  bool indent_;
  std::size_t width_;
  bool done_ = false;  // the top-level value is complete
  std::string out_;
  std::vector<Frame> stack_;
  Error err_;
};

// Appends `text` as a JSON string (with its quotes) to `out`, escaped as
// described above.
void AppendJsonString(std::string& out, std::string_view text);

// Appends `v` in the shortest round-trip form described above; returns false
// (and appends nothing) for NaN and infinities.
bool AppendJsonDouble(std::string& out, double v);

// The JSON text of a dynamic value (objects in ascending key order), compact
// or indented.
Result<std::string> JsonText(const nlohmann::json& v, bool indent = false);
Result<std::string> JsonText(const nlohmann::ordered_json& v, bool indent = false);

// Re-lays out one JSON value: tokens keep their text exactly; only the white
// space changes (compact or indented). Invalid JSON gives an error.
Result<std::string> ReformatJson(std::string_view json, bool indent);

// Parses exactly one JSON value. Errors: "json: unexpected end of input",
// "json: invalid character 'x' after top-level value" (trailing data),
// "json: syntax error at offset N: <reason>", "json: nesting deeper than
// 10000 levels". Integers that fit int64 or uint64 are kept exactly; larger
// ones become the nearest double.
Result<nlohmann::json> ParseJson(std::string_view text);
// The same, keeping the members of objects in their order in the text.
Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text);

// Reads a JSON array element by element: the whole text is checked as
// ParseJson checks it (same errors, nothing handed out on an error), then
// each element is built alone and given to fn, so that a long list never
// exists as one tree. fn's error stops the reading and is returned. False,
// with fn never called, when the value is not an array.
Result<bool> ForEachJsonElement(std::string_view text, const std::function<Error(nlohmann::json&&)>& fn);

// Checks `text` as ParseJson does (the same errors) without building a
// value: a text it accepts is one JSON value, nested no deeper than
// kMaxJsonDepth, that a JsonCursor may walk.
Error CheckJson(std::string_view text);
// The same; `cursorMayRefuse` tells whether the text holds a \u escape or
// a number that might be out of range, the only things a JsonCursor may
// refuse in a text CheckJson accepted, so a reader can skip that walk.
Error CheckJson(std::string_view text, bool& cursorMayRefuse);

// A number as ParseJson holds it: non-negative integers that fit 64 bits
// unsigned, negative ones signed, all others as the nearest double.
struct JsonNumber {
  enum Kind : std::uint8_t { kInt, kUint, kDouble };
  Kind kind = kDouble;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
};

// A number of a value tree (v.is_number()) in the form the text readers
// give it.
JsonNumber JsonNumberOf(const nlohmann::json& v);
// The number as an int64: integers in range, and doubles that are whole and
// in range; nothing for any other.
std::optional<std::int64_t> JsonNumberAsInt(const JsonNumber& n);

// Walks a text that CheckJson accepted, value by value, for readers that
// decode records straight from the text instead of building a tree first.
// Strings and numbers read exactly as ParseJson reads them, with its errors
// (a bad surrogate escape, a number beyond the range of a double); a reader
// that skips or reorders values may meet those errors in another order than
// ParseJson, so it should leave the wording of errors to ParseJson.
class JsonCursor {
 public:
  // A cursor at offset `pos` of the text (the start of a value, or white
  // space before one).
  explicit JsonCursor(std::string_view checked, std::size_t pos = 0) : in_(checked), pos_(pos) {}

  // The first byte of the next value, white space skipped: '{', '[', '"',
  // 't', 'f', 'n', '-' or a digit.
  char Peek() {
    SkipWs();
    return in_[pos_];
  }
  // Consumes the '{' or '[' that Peek() gave.
  void Enter() { ++pos_; }
  // Inside an object or array: true when a member or element follows (the
  // comma before it consumed), false at the end (the bracket consumed).
  bool More() {
    SkipWs();
    const char c = in_[pos_];
    if (c == ',') {
      ++pos_;
      return true;
    }
    if (c == '}' || c == ']') {
      ++pos_;
      return false;
    }
    return true;
  }
  // The member name at the cursor as written (between the quotes, escapes
  // left as they are), consumed with the colon after it.
  std::string_view RawKey();
  // The member name decoded, consumed with the colon after it.
  Error Key(std::string& out);
  // The next value, a string, decoded (appended to `out`).
  Error String(std::string& out);
  // The next value, a number.
  Error Number(JsonNumber& n);
  // True, with the null consumed, when the next value is null (a reader's
  // "absent"); false, with nothing consumed, for any other value.
  bool Null() {
    if (Peek() != 'n') return false;
    pos_ += 4;
    return true;
  }
  // The next value, true, false or null: true for true.
  bool Literal() {
    SkipWs();
    const char c = in_[pos_];
    pos_ += c == 'f' ? 5 : 4;
    return c == 't';
  }
  // Skips the next value, checking its strings and numbers as ParseJson
  // does.
  Error Skip();

  // The offset of the cursor in the text.
  std::size_t pos() const { return pos_; }

 private:
  void SkipWs() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string scratch_;  // strings decoded only to check them
};

// Member accessors for an object `obj`. Without a fallback, a missing member
// is an error; with one, a missing or null member gives the fallback. A
// member of the wrong kind (or a number that does not fit the type, or an
// `obj` that is not an object) is always an error.
Result<std::string> GetString(const nlohmann::json& obj, std::string_view key);
Result<std::string> GetString(const nlohmann::json& obj, std::string_view key, std::string fallback);
Result<std::int64_t> GetInt(const nlohmann::json& obj, std::string_view key);
Result<std::int64_t> GetInt(const nlohmann::json& obj, std::string_view key, std::int64_t fallback);
Result<std::uint64_t> GetUint(const nlohmann::json& obj, std::string_view key);
Result<std::uint64_t> GetUint(const nlohmann::json& obj, std::string_view key, std::uint64_t fallback);
Result<double> GetDouble(const nlohmann::json& obj, std::string_view key);
Result<double> GetDouble(const nlohmann::json& obj, std::string_view key, double fallback);
Result<bool> GetBool(const nlohmann::json& obj, std::string_view key);
Result<bool> GetBool(const nlohmann::json& obj, std::string_view key, bool fallback);
// Object and array members: a pointer into `obj`; with `optional` set, a
// missing or null member gives nullptr instead of an error.
Result<const nlohmann::json*> GetObject(const nlohmann::json& obj, std::string_view key, bool optional = false);
Result<const nlohmann::json*> GetArray(const nlohmann::json& obj, std::string_view key, bool optional = false);
// A map of text to text; a missing or null member gives an empty map, a
// member value that is not a text is an error naming "key.member".
Result<std::map<std::string, std::string>> GetStringMap(const nlohmann::json& obj, std::string_view key);

// Conversions of a value that is not a member (list elements, top-level
// values); `field` names it in the error text.
Result<std::string> JsonAsString(const nlohmann::json& v, std::string_view field);
Result<std::int64_t> JsonAsInt(const nlohmann::json& v, std::string_view field);
Result<std::uint64_t> JsonAsUint(const nlohmann::json& v, std::string_view field);
Result<double> JsonAsDouble(const nlohmann::json& v, std::string_view field);
Result<bool> JsonAsBool(const nlohmann::json& v, std::string_view field);

}  // namespace core
