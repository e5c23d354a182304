// Reading a JSON text that should be exactly what the compact JsonWriter
// writes, for readers that would decode a value only to write it again:
// such a text can be passed on as it stands.
//
//   core::JsonForm f(text);
//   std::int64_t level = 0;
//   bool written = f.Expect(R"({"level":)") && f.Int(level) && f.Expect('}') && f.End();
//
// Each reader takes the next token at the cursor, or returns false (the
// cursor then anywhere) at the first byte that is not in the writer's form.
// False is no verdict on the text: it only says "read it the general way",
// and the general reader words any error. What readers that answered true
// took, when it makes up a whole text, is one JSON value that ParseJson
// reads, and the compact JsonWriter writes what ParseJson made of it as
// the same bytes (members of records in the order the caller expects
// them). That is:
//   - a string as AppendJsonString writes its text: the bytes it leaves as
//     they are, valid UTF-8 sequences but U+2028 and U+2029, and only the
//     escapes it writes (\" \\ \n \r \t, \u00xx in lower case for the other
//     controls and for < > &, \u2028 and \u2029);
//   - an integer as Int or Uint writes it, within their range ("-0" is no
//     written form); any other number as Double writes the double that
//     ParseJson reads it as;
//   - in Value(), objects with their member names in ascending byte order,
//     each name once and without escapes, as a map is written;
//   - no white space anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace core {

// The deepest nesting Value() takes; deeper values are read the general
// way.
inline constexpr int kMaxJsonFormDepth = 64;

class JsonForm {
 public:
  // A cursor at offset `pos` of the text.
  explicit JsonForm(std::string_view text, std::size_t pos = 0) : text_(text), pos_(pos) {}

  // The bytes `fixed` next (punctuation, quoted member names and colons).
  // In line, so that a fixed text is compared without a call.
  __attribute__((always_inline)) bool Expect(std::string_view fixed) {
    if (text_.size() - pos_ < fixed.size() || std::memcmp(text_.data() + pos_, fixed.data(), fixed.size()) != 0) {
      return false;
    }
    pos_ += fixed.size();
    return true;
  }
  bool Expect(char c) {
    if (pos_ == text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  // True when the next byte is `c`; nothing is taken.
  bool At(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  // A string: `raw` is given its bytes between the quotes, `escaped`
  // whether any of them is an escape (when none is, they are its text).
  bool String(std::string_view& raw, bool& escaped);
  bool String() {
    std::string_view raw;
    bool escaped = false;
    return String(raw, escaped);
  }
  // An integer that fits 64 bits signed.
  bool Int(std::int64_t& v);
  // Any value, nested no deeper than `depth` levels.
  bool Value(int depth = kMaxJsonFormDepth);
  // A map of texts as it is written when it holds something: a non-empty
  // object of strings, names ascending, each once and without escapes.
  // `entry(std::string_view name, std::string_view raw)` is asked about
  // each member, with the raw bytes of its value; false refuses it.
  template <typename F>
  bool TextMap(F&& entry) {
    if (!Expect('{')) return false;
    std::string_view prev;
    bool first = true;
    do {
      std::string_view key, raw;
      bool escaped = false;
      if (!Name(key) || (!first && !(prev < key)) || !String(raw, escaped) || !entry(key, raw)) return false;
      first = false;
      prev = key;
    } while (Expect(','));
    return Expect('}');
  }

  // True when the whole text has been taken.
  bool End() const { return pos_ == text_.size(); }
  std::size_t pos() const { return pos_; }

 private:
  // A member name without escapes, and its colon.
  bool Name(std::string_view& name) {
    bool escaped = false;
    return String(name, escaped) && !escaped && Expect(':');
  }
  bool Number();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string scratch_;  // a double written again, to compare
};

}  // namespace core
