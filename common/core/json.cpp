/*
 * Writes, checks and reads JSON. Scanner checks the syntax and depth of a text and can copy its
 * tokens in a new layout; Builder and JsonCursor then read accepted text without bounds checks, so
 * the scan has to come first. JsonWriter builds text call by call, keeps a stack of open
 * containers and holds on to its first error until the text is fetched. The typed getters at the
 * end look up members of a parsed object and turn a wrong kind into an error that names the field.
 */
#include "common/core/json.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/core/jsonplain.h"
#include "common/core/shortcopy.h"
#include "common/core/text.h"

namespace core {

namespace {


constexpr char kHexLower[] = "0123456789abcdef";

// 24 bytes hold any 64-bit integer with its sign (at most 20 characters), so the result of
// to_chars needs no check.
void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The rest of a text whose byte at `i` needs a look of its own, kept apart
// so that the plain path stays short.
__attribute__((noinline)) void AppendEscaped(std::string& out, std::string_view text, std::size_t i) {
  // Bytes from run up to i are accepted but not yet copied; they are flushed just before each
  // replacement and once at the end. For a"b the call starts at i = 1: it appends a, then \", sets
  // run to 2, and the final flush adds b.
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the pending unescaped run
  while (i < n) {
    // s[i] is a byte the table marks.
    unsigned char c = s[i];
    if (kJsonClass[c] == 2) {
      std::size_t len = Utf8Len(s + i, n - i);
      // The bytes E2 80 A8 and E2 80 A9 are U+2028 and U+2029. JSON allows them raw, but older
      // JavaScript takes them for line ends inside a string literal, so they go out as escapes.
      if (len == 3 && c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
        out.append(text.data() + run, i - run);
        out.append(s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
        run = i;
      } else if (len == 0) {
        out.append(text.data() + run, i - run);
        out.append("\\ufffd");
        ++i;
        run = i;
      } else {
        // A valid multi-byte character stays in the pending run and is copied unchanged.
        i += len;
      }
    } else {
      out.append(text.data() + run, i - run);
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: {
          char esc[6] = {'\\', 'u', '0', '0', kHexLower[c >> 4], kHexLower[c & 0xF]};
          out.append(esc, 6);
        }
      }
      ++i;
      run = i;
    }
    i += JsonPlainRun(s + i, n - i);
  }
  out.append(text.data() + run, n - run);
  out.push_back('"');
}

// `prefix` (a member name already written out, or nothing) and `text` as
// a JSON string: most texts need nothing escaped, and take one step.
__attribute__((always_inline)) inline void AppendQuoted(std::string& out, std::string_view prefix,
                                                        std::string_view text) {
  const std::size_t n = text.size();
  // The scan stops at the first byte that needs a look. When it reaches n, the output size is
  // known exactly and one resize is enough.
  if (std::size_t i = JsonPlainRun(reinterpret_cast<const unsigned char*>(text.data()), n); i != n) {
    out.append(prefix);
    AppendEscaped(out, text, i);
    return;
  }
  const std::size_t at = out.size();
  const std::size_t k = prefix.size();
  // The two extra bytes are the quotes: a five-byte prefix and the text hi grow the output by 5 +
  // 2 + 2 = 9. Neither view may point into out, since the resize can move its buffer.
  out.resize(at + k + n + 2);
  char* d = out.data() + at;
  CopyShort(d, prefix.data(), k);
  d[k] = '"';
  CopyShort(d + k + 1, text.data(), n);
  d[k + n + 1] = '"';
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) { AppendQuoted(out, {}, text); }

// Returns false and appends nothing for NaN and the infinities, which JSON cannot express.
// Otherwise the scientific form is split into its digits and exponent: 123.45 gives the digits
// 12345 and exponent 2.
bool AppendJsonDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  // Shortest round-trip digits in scientific form, then laid out by the
  // suite's rule: plain notation for 1e-6 <= |v| < 1e21.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  bool neg = *p == '-';
  if (neg) ++p;
  char digits[24];
  int nd = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  int exp = 0;
  // from_chars refuses a leading plus, so that sign is stepped over; a minus is left for it to
  // read.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  if (neg) out.push_back('-');
  // The sign has already been written, so negative zero comes out as -0.
  if (nd == 1 && digits[0] == '0') {
    out.push_back('0');
    return true;
  }
  // The exponent is written without padding: 1e21 gives 1e+21 and 0.0000001 gives 1e-7.
  if (exp < -6 || exp >= 21) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(nd - 1));
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    AppendInt(out, exp < 0 ? -exp : exp);
    return true;
  }
  // 0.00012 has the digits 12 and exponent -4, so three zeros follow the point.
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, static_cast<std::size_t>(nd));
  } else if (nd <= exp + 1) {
    // All digits lie before the point, and zeros fill the gap: 1500 has the digits 15 and exponent
    // 3, hence two zeros.
    out.append(digits, static_cast<std::size_t>(nd));
    out.append(static_cast<std::size_t>(exp + 1 - nd), '0');
  } else {
    // The point falls inside the digits, after exp + 1 of them: 12345 with exponent 2 becomes
    // 123.45.
    out.append(digits, static_cast<std::size_t>(exp + 1));
    out.push_back('.');
    out.append(digits + exp + 1, static_cast<std::size_t>(nd - exp - 1));
  }
  return true;
}

// ---------------------------------------------------------------------------
// Scanning pre-encoded JSON: validates one value and, when given an output,
// copies its tokens unchanged with the chosen layout.

namespace {

// Bytes outside printable ASCII are shown in hex, so a line feed reads as byte 0x0a and error
// texts stay on one line.
std::string CharText(unsigned char c) {
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  return std::string("byte 0x") + kHexLower[c >> 4] + kHexLower[c & 0xF];
}

// A state machine over one JSON text. It checks syntax and nesting, but not the UTF-8 of strings,
// the pairing of surrogates or the range of numbers; those are left to the decoding functions
// below. After an error the output may hold a partial copy, so callers discard it or validate
// first without an output.
class Scanner {
 public:
  Scanner(std::string_view in, std::string* out, bool indent, std::size_t base, std::size_t width = 2)
      : in_(in), out_(out), indent_(indent), base_(base), width_(width) {}

  // The "first" states follow an opening bracket and are the ones that accept the closing bracket
  // at once. After a comma the plain states apply, so [] passes and [1,] is refused.
  enum class St { kValue, kFirstElem, kElem, kFirstKey, kKey, kAfter };

  // Set when the text holds what a JsonCursor may still refuse: a \u
  // escape, or a number that could lie beyond the range of a double.
  bool cursorMayRefuse = false;

  Error Run() {
    // Holds the opening character of each container still open, which tells what may follow a
    // value without any recursion.
    std::vector<char> stack;
    St st = St::kValue;
    for (;;) {
      SkipWs();
      // This test comes before the one for the end of input, because running out of text is a
      // success only here, after a complete top-level value.
      if (st == St::kAfter && stack.empty()) {
        if (pos_ < in_.size()) return Err("invalid character " + CharText(Cur()) + " after top-level value");
        return Error();
      }
      if (pos_ >= in_.size()) return Error::New("json: unexpected end of input");
      unsigned char c = Cur();
      // Counts the containers open now, plus those the caller already has open; it is the
      // indentation of a member or element at this point.
      const std::size_t level = base_ + stack.size();
      switch (st) {
        case St::kFirstKey:
          if (c == '}') {
            CloseEmpty(stack, st);
            continue;
          }
          [[fallthrough]];
        case St::kKey: {
          if (c != '"') return Err("invalid character " + CharText(c) + " looking for beginning of object key string");
          Newline(level);
          if (Error e = String()) return e;
          SkipWs();
          if (pos_ >= in_.size()) return Error::New("json: unexpected end of input");
          if (Cur() != ':') return Err("invalid character " + CharText(Cur()) + " after object key");
          ++pos_;
          Emit(':');
          if (indent_) Emit(' ');
          st = St::kValue;
          continue;
        }
        case St::kFirstElem:
          if (c == ']') {
            CloseEmpty(stack, st);
            continue;
          }
          [[fallthrough]];
        case St::kElem:
          Newline(level);
          [[fallthrough]];
        case St::kValue:
          if (c == '{' || c == '[') {
            // Tested before the push, so exactly kMaxJsonDepth containers may be open at once and
            // the next one is refused.
            if (stack.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
              return Error::New("json: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
            }
            // Room for typical nesting at once rather than growing step by step.
            if (stack.capacity() == 0) stack.reserve(32);
            stack.push_back(static_cast<char>(c));
            Emit(static_cast<char>(c));
            ++pos_;
            st = c == '{' ? St::kFirstKey : St::kFirstElem;
            continue;
          }
          if (Error e = Scalar()) return e;
          st = St::kAfter;
          continue;
        case St::kAfter: {
          // The stack cannot be empty here: that case returned at the top of the loop.
          char close = stack.back() == '{' ? '}' : ']';
          if (c == ',') {
            Emit(',');
            ++pos_;
            st = stack.back() == '{' ? St::kKey : St::kElem;
            continue;
          }
          if (c == static_cast<unsigned char>(close)) {
            ++pos_;
            stack.pop_back();
            // level was taken before the pop, so one less is the indentation of the line that
            // opened the container. The state stays kAfter, since the closed container is itself a
            // finished value.
            Newline(level - 1);
            Emit(close);
            continue;
          }
          return Err("invalid character " + CharText(c) + (close == '}' ? " after object key:value pair" : " after array element"));
        }
      }
    }
  }

 private:
  // "{}" or "[]": the closing character follows the opening one at once.
  void CloseEmpty(std::vector<char>& stack, St& st) {
    // Skips Newline, so empty containers stay on one line in the indented layout too.
    Emit(in_[pos_]);
    ++pos_;
    stack.pop_back();
    st = St::kAfter;
  }
  // Needs pos_ to be inside the text; callers test for the end first.
  unsigned char Cur() const { return static_cast<unsigned char>(in_[pos_]); }
  void SkipWs() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) ++pos_;
  }
  void Emit(char c) {
    if (out_) out_->push_back(c);
  }
  void Newline(std::size_t level) {
    if (out_ && indent_) {
      out_->push_back('\n');
      out_->append(width_ * level, ' ');
    }
  }
  // Reports the current position, so callers move pos_ onto the offending byte before calling.
  Error Err(const std::string& what) const {
    return Error::New("json: " + what + " at offset " + std::to_string(pos_));
  }

  // Starts on the opening quote and copies the token with its escapes untouched.
  Error String() {
    std::size_t start = pos_++;
    while (pos_ < in_.size()) {
      unsigned char c = Cur();
      if (c == '"') {
        ++pos_;
        if (out_) out_->append(in_.data() + start, pos_ - start);
        return Error();
      }
      if (c < 0x20) return Err("invalid character " + CharText(c) + " in string literal");
      if (c == '\\') {
        // Steps onto the character after the backslash, and the increment at the end of the loop
        // steps past it. An escaped quote therefore does not end the string.
        if (++pos_ >= in_.size()) break;
        char e = in_[pos_];
        if (e == 'u') {
          cursorMayRefuse = true;  // a surrogate may be unpaired
          for (int k = 1; k <= 4; ++k) {
            if (pos_ + k >= in_.size()) return Error::New("json: unexpected end of input");
            if (!std::isxdigit(static_cast<unsigned char>(in_[pos_ + k]))) {
              pos_ += k;
              return Err("invalid character " + CharText(Cur()) + " in \\u hexadecimal character escape");
            }
          }
          // Stops on the last hex digit; the shared increment below moves beyond it.
          pos_ += 4;
        } else if (!std::strchr("\"\\/bfnrt", e) || e == 0) {
          // A zero byte needs its own test above, because strchr would find it as the terminator
          // of its list.
          return Err("invalid character " + CharText(static_cast<unsigned char>(e)) + " in string escape code");
        }
      }
      ++pos_;
    }
    return Error::New("json: unexpected end of input");
  }

  // Compares byte by byte so that the offset points at the first wrong character: trux fails at
  // its fourth byte, while tru is an unexpected end.
  Error Literal(std::string_view word) {
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (pos_ + k >= in_.size()) return Error::New("json: unexpected end of input");
      if (in_[pos_ + k] != word[k]) {
        pos_ += k;
        return Err("invalid character " + CharText(Cur()) + " in literal " + std::string(word));
      }
    }
    if (out_) out_->append(word);
    pos_ += word.size();
    return Error();
  }

  // Follows the JSON grammar for numbers: an optional minus, digits, then an optional fraction and
  // exponent, each needing at least one digit. 1. and 1e are therefore refused.
  Error Number() {
    std::size_t start = pos_;
    auto digit = [&] { return pos_ < in_.size() && Cur() >= '0' && Cur() <= '9'; };
    auto need_digit = [&](const char* where) -> Error {
      if (pos_ >= in_.size()) return Error::New("json: unexpected end of input");
      if (!digit()) return Err("invalid character " + CharText(Cur()) + " " + where);
      return Error();
    };
    if (Cur() == '-') ++pos_;
    if (Error e = need_digit("in numeric literal")) return e;
    // A leading zero stands alone. In 01 the number ends after the 0, and Run then refuses the 1
    // as a character after the value.
    if (Cur() == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < in_.size() && Cur() == '.') {
      ++pos_;
      if (Error e = need_digit("after decimal point in numeric literal")) return e;
      while (digit()) ++pos_;
    }
    if (pos_ < in_.size() && (Cur() == 'e' || Cur() == 'E')) {
      cursorMayRefuse = true;
      ++pos_;
      if (pos_ < in_.size() && (Cur() == '+' || Cur() == '-')) ++pos_;
      if (Error e = need_digit("in exponent of numeric literal")) return e;
      while (digit()) ++pos_;
    }
    // Without an exponent only more than 308 integer digits pass a double.
    if (pos_ - start > 300) cursorMayRefuse = true;
    if (out_) out_->append(in_.data() + start, pos_ - start);
    return Error();
  }

  Error Scalar() {
    unsigned char c = Cur();
    if (c == '"') return String();
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    if (c == 't') return Literal("true");
    if (c == 'f') return Literal("false");
    if (c == 'n') return Literal("null");
    return Err("invalid character " + CharText(c) + " looking for beginning of value");
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  // Null when the text is only to be checked.
  std::string* out_;
  bool indent_;
  // Containers already open around this text in the caller's output; they shift every indented
  // line.
  std::size_t base_;
  std::size_t width_;
};

}  // namespace

// Tokens are copied as they stand and only the white space between them changes: { "a" : 1.0 }
// becomes {"a":1.0} when not indented, so the number keeps its spelling.
Result<std::string> ReformatJson(std::string_view json, bool indent) {
  std::string out;
  out.reserve(json.size());
  if (Error e = Scanner(json, &out, indent, 0).Run()) return e;
  return out;
}

// ---------------------------------------------------------------------------
// JsonWriter

JsonWriter::JsonWriter(bool indent, int width) : indent_(indent), width_(width > 0 ? static_cast<std::size_t>(width) : 2) {
  out_.reserve(256);
  stack_.reserve(16);
}

// Clears text, open containers and error but keeps the layout, so the writer can be used again at
// once.
void JsonWriter::Reset() {
  out_.clear();
  stack_.clear();
  done_ = false;
  err_ = Error();
}

// Hands over whatever has been written, without testing for errors or open containers. The reset
// also brings the moved-from string back to a known empty state.
std::string JsonWriter::TakeText() {
  std::string out = std::move(out_);
  Reset();
  return out;
}

// The first error is kept. Later calls find err_ set and write nothing, so a chain of calls needs
// one check at the end.
void JsonWriter::Fail(std::string text) {
  if (!err_) err_ = Error::New(std::move(text));
}

void JsonWriter::Newline(std::size_t level) {
  out_.push_back('\n');
  out_.append(width_ * level, ' ');
}

// Every value passes here before its bytes are written. It refuses a value that has no place and,
// inside an array, writes the comma and line break. False means that nothing may be appended.
bool JsonWriter::BeforeValue() {
  if (err_) return false;
  if (stack_.empty()) {
    if (done_) {
      Fail("json: more than one top-level value");
      return false;
    }
    return true;
  }
  Frame& f = stack_.back();
  if (f.ctx == Ctx::kObject) {
    if (!f.want_value) {
      Fail("json: object member value without a key");
      return false;
    }
    // The key has already written the comma, line break and colon, so the value only settles the
    // pending key.
    f.want_value = false;
    return true;
  }
  if (!f.empty) out_.push_back(',');
  f.empty = false;
  if (indent_) Newline(stack_.size());
  return true;
}

JsonWriter& JsonWriter::BeginObject() {
  // BeforeValue must run before the push, since it judges the value by the container around it.
  // The new frame starts empty with no key pending.
  if (BeforeValue()) {
    out_.push_back('{');
    stack_.push_back({Ctx::kObject, true, false});
  }
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  if (BeforeValue()) {
    out_.push_back('[');
    stack_.push_back({Ctx::kArray, true, false});
  }
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  if (err_) return *this;
  // A pending key also fails here, as closing now would leave a name without its value.
  if (stack_.empty() || stack_.back().ctx != Ctx::kObject || stack_.back().want_value) {
    Fail("json: EndObject without a matching BeginObject or with a key lacking its value");
    return *this;
  }
  bool empty = stack_.back().empty;
  stack_.pop_back();
  // The frame is already popped, so the closing brace lines up with the line that opened the
  // object; an empty object stays {}.
  if (indent_ && !empty) Newline(stack_.size());
  out_.push_back('}');
  // Closing the outermost container completes the top-level value, and done_ makes BeforeValue
  // refuse a second one.
  if (stack_.empty()) done_ = true;
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  if (err_) return *this;
  if (stack_.empty() || stack_.back().ctx != Ctx::kArray) {
    Fail("json: EndArray without a matching BeginArray");
    return *this;
  }
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ && !empty) Newline(stack_.size());
  out_.push_back(']');
  if (stack_.empty()) done_ = true;
  return *this;
}

// A key is valid only directly inside an object whose previous key has received its value.
bool JsonWriter::BeforeKey() {
  if (err_) return false;
  if (stack_.empty() || stack_.back().ctx != Ctx::kObject || stack_.back().want_value) {
    Fail("json: Key outside an object or after a key lacking its value");
    return false;
  }
  return true;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  if (!BeforeKey()) return *this;
  Frame& f = stack_.back();
  if (!f.empty) out_.push_back(',');
  f.empty = false;
  // Until a value clears this flag, another key or EndObject is an error.
  f.want_value = true;
  if (indent_) Newline(stack_.size());
  AppendJsonString(out_, key);
  out_.push_back(':');
  if (indent_) out_.push_back(' ');
  return *this;
}

// Escapes the name once and stores it with its comma and colon, for example ,"id": so that compact
// output can append it as one block.
JsonKey::JsonKey(std::string_view name) : name_(name), written_(",") {
  AppendJsonString(written_, name_);
  written_.push_back(':');
}

bool JsonWriter::BeforeKnownKey(const JsonKey& key) {
  if (!BeforeKey()) return false;
  Frame& f = stack_.back();
  std::string_view w = key.written();
  // The first member of an object takes no comma, so ,"id": is written as "id": there.
  if (f.empty) w.remove_prefix(1);
  out_.append(w);
  f.empty = false;
  f.want_value = true;
  return true;
}

JsonWriter& JsonWriter::Key(const JsonKey& key) {
  // The prepared form has no line break or space, so the indented layout writes the name afresh.
  if (indent_) return Key(key.name());
  BeforeKnownKey(key);
  return *this;
}

JsonWriter& JsonWriter::Member(const JsonKey& key, std::string_view text) {
  if (indent_) return Key(key.name()).String(text);
  if (!BeforeKey()) return *this;
  // The name and the text in one step, as BeforeKnownKey() would write the name.
  Frame& f = stack_.back();
  AppendQuoted(out_, key.written().substr(f.empty ? 1 : 0), text);
  // want_value is left alone because name and value went out together, and done_ need not be set
  // because a member always lies inside an object.
  f.empty = false;
  return *this;
}

JsonWriter& JsonWriter::Member(const JsonKey& key, std::int64_t v) {
  if (indent_) return Key(key.name()).Int(v);
  if (BeforeKnownKey(key)) {
    // The value is written without BeforeValue, so the pending key has to be settled by hand.
    stack_.back().want_value = false;
    AppendInt(out_, v);
  }
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view text) {
  if (BeforeValue()) {
    AppendJsonString(out_, text);
    // An empty stack here means that this scalar was the whole document.
    if (stack_.empty()) done_ = true;
  }
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t v) {
  if (BeforeValue()) {
    AppendInt(out_, v);
    if (stack_.empty()) done_ = true;
  }
  return *this;
}

JsonWriter& JsonWriter::Uint(std::uint64_t v) {
  if (BeforeValue()) {
    AppendUint(out_, v);
    if (stack_.empty()) done_ = true;
  }
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  // Tested before BeforeValue, so a refused number leaves no stray comma or line break behind.
  if (!std::isfinite(v)) {
    if (!err_) Fail(std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf"));
    return *this;
  }
  if (BeforeValue()) {
    AppendJsonDouble(out_, v);
    if (stack_.empty()) done_ = true;
  }
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  if (BeforeValue()) {
    out_.append(v ? "true" : "false");
    if (stack_.empty()) done_ = true;
  }
  return *this;
}

JsonWriter& JsonWriter::Null() {
  if (BeforeValue()) {
    out_.append("null");
    if (stack_.empty()) done_ = true;
  }
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  if (err_) return *this;
  // Validate first so that a bad fragment leaves no partial output.
  if (Error e = Scanner(json, nullptr, false, 0).Run()) {
    Fail("json: invalid raw value: " + e.text());
    return *this;
  }
  if (BeforeValue()) {
    // The same text has just passed the check, so the result can be ignored. The number of open
    // containers is the base level, which makes the lines of the fragment line up with those
    // around it.
    Scanner(json, &out_, indent_, stack_.size(), width_).Run();
    if (stack_.empty()) done_ = true;
  }
  return *this;
}

// In the compact layout the text goes in unchecked, so the caller must pass one valid value
// already in compact form. With indentation it has to be laid out again and takes the checked
// path.
JsonWriter& JsonWriter::Written(std::string_view json) {
  if (indent_) return Raw(json);
  if (BeforeValue()) {
    out_.append(json);
    if (stack_.empty()) done_ = true;
  }
  return *this;
}

// Writes a tree through the public calls, so commas, layout and errors are handled as for any
// other caller. A value passed to Value has depth 1, and each container adds one for its children.
// After an error the recursion returns at once at each remaining node.
template <typename J>
void JsonWriter::WriteValue(const J& v, int depth) {
  if (err_) return;
  if (depth > kMaxJsonDepth) {
    Fail("json: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    return;
  }
  switch (v.type()) {
    case nlohmann::json::value_t::null: Null(); return;
    case nlohmann::json::value_t::boolean: Bool(v.template get<bool>()); return;
    case nlohmann::json::value_t::number_integer: Int(v.template get<std::int64_t>()); return;
    case nlohmann::json::value_t::number_unsigned: Uint(v.template get<std::uint64_t>()); return;
    case nlohmann::json::value_t::number_float: Double(v.template get<double>()); return;
    case nlohmann::json::value_t::string: String(v.template get_ref<const std::string&>()); return;
    case nlohmann::json::value_t::array:
      BeginArray();
      for (const auto& e : v) WriteValue(e, depth + 1);
      EndArray();
      return;
    case nlohmann::json::value_t::object:
      BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        Key(it.key());
        WriteValue(it.value(), depth + 1);
      }
      EndObject();
      return;
    // Neither kind has a JSON form, so the whole text fails rather than losing a member silently.
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      Fail("json: unsupported value: binary data");
      return;
  }
}

JsonWriter& JsonWriter::Value(const nlohmann::json& v) {
  WriteValue(v, 1);
  return *this;
}

JsonWriter& JsonWriter::Value(const nlohmann::ordered_json& v) {
  WriteValue(v, 1);
  return *this;
}

// Members come out in the sorted order of the map, and an empty map gives {}.
JsonWriter& JsonWriter::Member(std::string_view key, const std::map<std::string, std::string>& m) {
  Key(key).BeginObject();
  for (const auto& [k, v] : m) Key(k).String(v);
  return EndObject();
}

// Copies the text and leaves the writer as it is, so it can be called repeatedly.
Result<std::string> JsonWriter::Finish() const {
  if (err_) return err_;
  if (!stack_.empty()) return Error::New("json: unterminated object or array");
  if (!done_) return Error::New("json: no value written");
  return out_;
}

// Makes the same tests as Finish, but moves the text out and resets the writer. On an error the
// writer is left unchanged and keeps that error.
Result<std::string> JsonWriter::TakeFinished() {
  if (err_) return err_;
  if (!stack_.empty()) return Error::New("json: unterminated object or array");
  if (!done_) return Error::New("json: no value written");
  return TakeText();
}

// Fails for NaN, infinities, binary values and nesting beyond the limit.
Result<std::string> JsonText(const nlohmann::json& v, bool indent) {
  JsonWriter w(indent);
  w.Value(v);
  return w.Finish();
}

Result<std::string> JsonText(const nlohmann::ordered_json& v, bool indent) {
  JsonWriter w(indent);
  w.Value(v);
  return w.Finish();
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// Valid only for hex digits the Scanner has accepted; whatever is not 0-9 or a-f is taken as A-F.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Strings and numbers of text the Scanner has accepted, as ParseJson reads
// them. What is left to check here: the UTF-8 of strings (invalid bytes
// become U+FFFD), surrogate pairs of \u escapes, and the range of numbers.

void SkipJsonWs(std::string_view in, std::size_t& pos) {
  while (pos < in.size() && (in[pos] == ' ' || in[pos] == '\t' || in[pos] == '\n' || in[pos] == '\r')) ++pos;
}

Error BadString(const char* what, std::size_t pos) {
  return Error::New(std::string("json: invalid string: ") + what + " at offset " + std::to_string(pos));
}

// Four hexadecimal digits at pos (the Scanner has checked them).
std::uint32_t Hex4(std::string_view in, std::size_t& pos) {
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v = v * 16 + static_cast<std::uint32_t>(HexValue(in[pos + k]));
  pos += 4;
  return v;
}

// The string at pos (its opening quote), decoded and appended to out.
Error DecodeString(std::string_view in, std::size_t& pos, std::string& out) {
  // No end-of-text test is needed in this loop, because the Scanner has seen the closing quote and
  // a complete character after each backslash.
  std::size_t run = ++pos;  // start of the bytes copied unchanged
  for (;;) {
    const unsigned char c = static_cast<unsigned char>(in[pos]);
    if (c == '"') {
      out.append(in.data() + run, pos - run);
      ++pos;
      return Error();
    }
    if (c >= 0x80) {
      std::size_t n = Utf8Len(reinterpret_cast<const unsigned char*>(in.data()) + pos, in.size() - pos);
      if (n == 0) {
        // One bad byte in task output must not make the whole value
        // unreadable: it reads as U+FFFD, as the writer writes it.
        out.append(in.data() + run, pos - run);
        out.append("\xEF\xBF\xBD");
        // Decoding resumes at the very next byte, so good characters after a bad one survive.
        run = ++pos;
        continue;
      }
      pos += n;
      continue;
    }
    if (c != '\\') {
      ++pos;
      continue;
    }
    // The bytes before the backslash are flushed first; the run starts again once the escape has
    // been decoded.
    out.append(in.data() + run, pos - run);
    const char e = in[pos + 1];
    pos += 2;
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t cp = Hex4(in, pos);
        if (cp >= 0xDC00 && cp <= 0xDFFF) return BadString("lone low surrogate in \\u escape", pos);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // At the end of the text substr returns a shorter view, which simply fails to match.
          if (in.substr(pos, 2) != "\\u") return BadString("high surrogate not followed by a low one", pos);
          pos += 2;
          std::uint32_t low = Hex4(in, pos);
          if (low < 0xDC00 || low > 0xDFFF) return BadString("high surrogate not followed by a low one", pos);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendRune(out, static_cast<char32_t>(cp));
        break;
      }
      default: out.push_back(e); break;  // '"', '\\' or '/'
    }
    run = pos;
  }
}

// The number at pos. Non-negative integers that fit 64 bits are held
// unsigned, negative ones signed, all others as the nearest double.
Error ReadNumber(std::string_view in, std::size_t& pos, JsonNumber& n) {
  const std::size_t start = pos;
  const bool integral = JsonNumberEnd(in, pos);
  const char* first = in.data() + start;
  const char* last = in.data() + pos;
  // An integer that does not fit falls through to the double below: 18446744073709551615 is held
  // unsigned, while 18446744073709551616 is held as a double.
  if (integral) {
    if (*first == '-') {
      if (std::from_chars(first, last, n.i).ec == std::errc()) {
        n.kind = JsonNumber::kInt;
        return Error();
      }
    } else if (std::from_chars(first, last, n.u).ec == std::errc()) {
      n.kind = JsonNumber::kUint;
      return Error();
    }
  }
  double d = 0;
  if (std::from_chars(first, last, d).ec == std::errc::result_out_of_range) {
    // Too small rounds to zero or a subnormal, as strtod has it; too
    // large has no value a double can hold.
    d = std::strtod(std::string(first, last).c_str(), nullptr);
    // So 1e400 is an error, while 1e-400 reads as zero.
    if (std::isinf(d)) return Error::New("json: number overflow parsing '" + std::string(first, last) + "'");
  }
  n.kind = JsonNumber::kDouble;
  n.d = d;
  return Error();
}

// Builds the value of text the Scanner has accepted, in one pass and
// without recursion (the Scanner has bounded the depth); of members with
// the same name the last one wins.
template <typename J>
class Builder {
 public:
  // Builds the one value that starts at `pos` (white space before it
  // skipped); pos() is then just past it.
  explicit Builder(std::string_view in, std::size_t pos = 0) : in_(in), pos_(pos) {}

  // Lets ForEachJsonElement go on in the same text after one element.
  std::size_t pos() const { return pos_; }

  Result<J> Run() {
    J root;
    // These pointers stay valid because a container grows only after its previous child is
    // complete and popped. Adding to a container while a child is still open could move that
    // child.
    std::vector<J*> open;  // the objects and arrays being filled, innermost last
    J* slot = &root;       // where the next value goes
    for (;;) {
      SkipWs();
      // Read without a bounds check: accepted text always has a value at this point.
      const char c = in_[pos_];
      if (c == '{' || c == '[') {
        ++pos_;
        *slot = c == '{' ? J::object() : J::array();
        SkipWs();
        // An empty container is complete at once and is never pushed, so it goes straight to the
        // closing loop below.
        if (in_[pos_] == (c == '{' ? '}' : ']')) {
          ++pos_;
        } else {
          if (open.capacity() == 0) open.reserve(32);
          open.push_back(slot);
          if (Error e = NextSlot(open.back(), slot)) return e;
          continue;
        }
      } else if (c == '"') {
        std::string text;
        if (Error e = DecodeString(in_, pos_, text)) return e;
        *slot = std::move(text);
      } else if (c == 't' || c == 'f' || c == 'n') {
        *slot = c == 'n' ? J() : J(c == 't');
        // false has five letters, true and null four; the Scanner has already compared them.
        pos_ += c == 'f' ? 5 : 4;
      } else {
        JsonNumber n;
        if (Error e = ReadNumber(in_, pos_, n)) return e;
        if (n.kind == JsonNumber::kInt) {
          *slot = n.i;
        } else if (n.kind == JsonNumber::kUint) {
          *slot = n.u;
        } else {
          *slot = n.d;
        }
      }
      // The value is complete: close what ends here, or move on to the
      // next member or element.
      for (;;) {
        // Nothing is open, so the value is whole. Text after it is not looked at, which allows
        // building a single element out of an array.
        if (open.empty()) return root;
        SkipWs();
        // Steps past either a comma or a closing bracket. The Scanner has matched the brackets, so
        // whatever is not a comma closes the innermost container, which then counts as a finished
        // value for the next turn.
        if (in_[pos_++] == ',') {
          SkipWs();
          if (Error e = NextSlot(open.back(), slot)) return e;
          break;
        }
        open.pop_back();
      }
    }
  }

 private:
  // Makes room for the next member (reading its name) or element.
  Error NextSlot(J* container, J*& slot) {
    if (container->is_array()) {
      // A null is added as a placeholder, and the caller's next value overwrites it through slot.
      container->push_back(J());
      slot = &container->back();
      return Error();
    }
    std::string key;
    if (Error e = DecodeString(in_, pos_, key)) return e;
    SkipWs();
    ++pos_;  // ':'
    auto& members = container->template get_ref<typename J::object_t&>();
    auto [it, added] = members.emplace(std::move(key), J());
    // emplace leaves an existing member alone, so a repeated name is cleared and filled again:
    // {"a":1,"a":2} gives 2.
    if (!added) it->second = J();
    slot = &it->second;
    return Error();
  }

  void SkipWs() { SkipJsonWs(in_, pos_); }

  std::string_view in_;
  std::size_t pos_ = 0;
};

}  // namespace

namespace {

// The order is essential, since Builder indexes the text without bounds checks. It can still fail
// itself, on an unpaired surrogate or a number too large for a double.
template <typename J>
Result<J> ParseAs(std::string_view text) {
  // The scanner gives exact error texts and bounds the depth; the value is
  // then built from the text it accepted.
  if (Error e = Scanner(text, nullptr, false, 0).Run()) return e;
  return Builder<J>(text).Run();
}

const char* KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    default: return "binary";
  }
}

// Numbers are shown with their value, which explains a failed range or fraction check: json:
// cannot unmarshal number 1.5 into field "n" of type int64.
Error TypeError(const nlohmann::json& v, std::string_view field, const char* type) {
  std::string found = KindName(v);
  if (v.is_number()) {
    found += ' ';
    if (v.is_number_float()) {
      AppendJsonDouble(found, v.get<double>());
    } else if (v.is_number_unsigned()) {
      AppendUint(found, v.get<std::uint64_t>());
    } else {
      AppendInt(found, v.get<std::int64_t>());
    }
  }
  std::string text = "json: cannot unmarshal " + found + " into field ";
  AppendJsonString(text, field);
  return Error::New(text + " of type " + type);
}

// The member, nullptr when absent; an error when obj is not an object.
Result<const nlohmann::json*> Find(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) {
    std::string text = "json: cannot read field ";
    AppendJsonString(text, key);
    return Error::New(text + " of " + KindName(obj) + " value (not an object)");
  }
  // The pointer refers into obj, so it is valid only while obj lives and the member is not
  // removed.
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

Error Missing(std::string_view key) {
  std::string text = "json: missing field ";
  AppendJsonString(text, key);
  return Error::New(text);
}

// Shared lookup behind the typed getters. A null fallback pointer makes the member required. With
// a fallback, an absent member and a JSON null both yield it, but a value of the wrong type is
// still an error. Without one, a JSON null reaches conv and fails there as a wrong type.
template <typename T, typename Conv>
Result<T> Member(const nlohmann::json& obj, std::string_view key, const T* fallback, Conv conv) {
  auto m = Find(obj, key);
  if (!m) return m.error();
  if (*m == nullptr || (fallback && (*m)->is_null())) {
    if (fallback) return *fallback;
    return Missing(key);
  }
  return conv(**m, key);
}

}  // namespace

Result<nlohmann::json> ParseJson(std::string_view text) { return ParseAs<nlohmann::json>(text); }

// Returns false without calling fn when the text is valid but not an array. The whole text is
// checked first, so a syntax error is reported before any call. A bad surrogate or an overflowing
// number shows up only when its element is built, after fn has already received the earlier ones.
Result<bool> ForEachJsonElement(std::string_view text, const std::function<Error(nlohmann::json&&)>& fn) {
  if (Error e = Scanner(text, nullptr, false, 0).Run()) return e;
  auto skip = [&](std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    return i;
  };
  std::size_t pos = skip(0);
  if (text[pos] != '[') return false;
  pos = skip(pos + 1);
  if (text[pos] == ']') return true;
  for (;;) {
    // Builds just this element, so the values of a long array are not all held here at once.
    Builder<nlohmann::json> element(text, pos);
    auto value = element.Run();
    if (!value) return value.error();
    if (Error e = fn(std::move(*value))) return e;
    pos = skip(element.pos());
    if (text[pos] != ',') return true;  // the Scanner has seen the closing "]"
    pos = skip(pos + 1);
  }
}
// Covers syntax and depth only; text that passes can still fail to decode.
Error CheckJson(std::string_view text) { return Scanner(text, nullptr, false, 0).Run(); }

Error CheckJson(std::string_view text, bool& cursorMayRefuse) {
  Scanner scan(text, nullptr, false, 0);
  Error e = scan.Run();
  cursorMayRefuse = scan.cursorMayRefuse;
  return e;
}

// Returns the bytes between the quotes with escapes undecoded, as a view into the text, and moves
// past the colon. A key written with escapes therefore does not compare equal to its plain
// spelling.
std::string_view JsonCursor::RawKey() {
  SkipWs();
  const std::size_t start = ++pos_;
  while (in_[pos_] != '"') pos_ += in_[pos_] == '\\' ? 2 : 1;
  std::string_view raw = in_.substr(start, pos_ - start);
  ++pos_;
  SkipWs();
  ++pos_;  // ':'
  return raw;
}

// Unlike RawKey this decodes escapes. The name is appended to out, which is not cleared here.
Error JsonCursor::Key(std::string& out) {
  if (Error e = String(out)) return e;
  SkipWs();
  ++pos_;  // ':'
  return Error();
}

Error JsonCursor::String(std::string& out) {
  SkipWs();
  return DecodeString(in_, pos_, out);
}

Error JsonCursor::Number(JsonNumber& n) {
  SkipWs();
  return ReadNumber(in_, pos_, n);
}

// Passes over one value by counting brackets; a scalar ends the loop after one turn. For
// [1,{"a":2}] the depth goes 1, 2, 1, 0. The kinds of bracket are not compared, as the Scanner has
// matched them.
Error JsonCursor::Skip() {
  std::size_t depth = 0;
  do {
    const char c = Peek();
    if (c == '{' || c == '[') {
      ++pos_;
      ++depth;
    } else if (c == '}' || c == ']') {
      ++pos_;
      --depth;
    } else if (c == ',' || c == ':') {
      ++pos_;
    } else if (c == '"') {
      // Only escapes can make a string fail to read.
      std::size_t end = pos_ + 1;
      bool escaped = false;
      while (in_[end] != '"') {
        escaped |= in_[end] == '\\';
        end += in_[end] == '\\' ? 2 : 1;
      }
      if (escaped) {
        // Decoded only to find bad surrogates, so a skipped string fails just as one that is read;
        // the text itself is thrown away.
        scratch_.clear();
        if (Error e = DecodeString(in_, pos_, scratch_)) return e;
      } else {
        pos_ = end + 1;
      }
    } else if (c == 't' || c == 'f' || c == 'n') {
      Literal();
    } else {
      // Read and dropped for the same reason: an overflowing number is an error even in a skipped
      // value.
      JsonNumber n;
      if (Error e = ReadNumber(in_, pos_, n)) return e;
    }
  } while (depth > 0);
  return Error();
}

Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text) { return ParseAs<nlohmann::ordered_json>(text); }

Result<std::string> JsonAsString(const nlohmann::json& v, std::string_view field) {
  if (!v.is_string()) return TypeError(v, field, "string");
  return v.get<std::string>();
}

// Expects a number. Unsigned is asked first because is_number_integer is true for unsigned values
// as well. The last branch sets only d and relies on the kind a new JsonNumber starts with.
JsonNumber JsonNumberOf(const nlohmann::json& v) {
  JsonNumber n;
  if (v.is_number_unsigned()) {
    n.kind = JsonNumber::kUint;
    n.u = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    n.kind = JsonNumber::kInt;
    n.i = v.get<std::int64_t>();
  } else {
    n.d = v.get<double>();
  }
  return n;
}

// Accepts any form with an exact int64 value: 3.0 gives 3, while 3.5 gives nothing.
std::optional<std::int64_t> JsonNumberAsInt(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::kInt:
      return n.i;
    case JsonNumber::kUint:
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(n.u);
    case JsonNumber::kDouble:
      // The upper bound is exclusive because 2^63 is a double but not an int64, and converting it
      // would be undefined. NaN fails the first comparison, as it is unequal to itself.
      if (std::trunc(n.d) != n.d || !(n.d >= -9223372036854775808.0 && n.d < 9223372036854775808.0)) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(n.d);
  }
  return std::nullopt;
}

Result<std::int64_t> JsonAsInt(const nlohmann::json& v, std::string_view field) {
  if (v.is_number()) {
    if (std::optional<std::int64_t> i = JsonNumberAsInt(JsonNumberOf(v))) return *i;
  }
  return TypeError(v, field, "int64");
}

Result<std::uint64_t> JsonAsUint(const nlohmann::json& v, std::string_view field) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    std::int64_t i = v.get<std::int64_t>();
    // A negative integer drops through to the type error.
    if (i >= 0) return static_cast<std::uint64_t>(i);
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    // The limit is 2^64, again exclusive, since the largest uint64 has no exact double.
    if (std::trunc(d) == d && d >= 0 && d < 18446744073709551616.0) return static_cast<std::uint64_t>(d);
  }
  return TypeError(v, field, "uint64");
}

Result<double> JsonAsDouble(const nlohmann::json& v, std::string_view field) {
  if (!v.is_number()) return TypeError(v, field, "float64");
  // Integers are accepted too; beyond 2^53 they may be rounded to the nearest double.
  return v.get<double>();
}

Result<bool> JsonAsBool(const nlohmann::json& v, std::string_view field) {
  if (!v.is_boolean()) return TypeError(v, field, "bool");
  return v.get<bool>();
}

// In the getters below, the form without a fallback requires the member, and the form with one
// tolerates its absence or a null.
Result<std::string> GetString(const nlohmann::json& obj, std::string_view key) {
  return Member<std::string>(obj, key, nullptr, JsonAsString);
}
Result<std::string> GetString(const nlohmann::json& obj, std::string_view key, std::string fallback) {
  return Member<std::string>(obj, key, &fallback, JsonAsString);
}
Result<std::int64_t> GetInt(const nlohmann::json& obj, std::string_view key) {
  return Member<std::int64_t>(obj, key, nullptr, JsonAsInt);
}
Result<std::int64_t> GetInt(const nlohmann::json& obj, std::string_view key, std::int64_t fallback) {
  return Member<std::int64_t>(obj, key, &fallback, JsonAsInt);
}
Result<std::uint64_t> GetUint(const nlohmann::json& obj, std::string_view key) {
  return Member<std::uint64_t>(obj, key, nullptr, JsonAsUint);
}
Result<std::uint64_t> GetUint(const nlohmann::json& obj, std::string_view key, std::uint64_t fallback) {
  return Member<std::uint64_t>(obj, key, &fallback, JsonAsUint);
}
Result<double> GetDouble(const nlohmann::json& obj, std::string_view key) {
  return Member<double>(obj, key, nullptr, JsonAsDouble);
}
Result<double> GetDouble(const nlohmann::json& obj, std::string_view key, double fallback) {
  return Member<double>(obj, key, &fallback, JsonAsDouble);
}
Result<bool> GetBool(const nlohmann::json& obj, std::string_view key) {
  return Member<bool>(obj, key, nullptr, JsonAsBool);
}
Result<bool> GetBool(const nlohmann::json& obj, std::string_view key, bool fallback) {
  return Member<bool>(obj, key, &fallback, JsonAsBool);
}

namespace {
// Finds a member that must be an object or an array. With optional set, an absent or null member
// is a success holding a null pointer, so callers test the pointer as well as the result. The
// pointer refers into obj.
Result<const nlohmann::json*> Container(const nlohmann::json& obj, std::string_view key, bool optional,
                                        bool want_object) {
  auto m = Find(obj, key);
  if (!m) return m.error();
  const nlohmann::json* v = *m;
  if (v == nullptr || (optional && v->is_null())) {
    if (optional) return static_cast<const nlohmann::json*>(nullptr);
    return Missing(key);
  }
  if (want_object ? !v->is_object() : !v->is_array()) return TypeError(*v, key, want_object ? "object" : "array");
  return v;
}
}  // namespace

Result<const nlohmann::json*> GetObject(const nlohmann::json& obj, std::string_view key, bool optional) {
  return Container(obj, key, optional, true);
}

Result<const nlohmann::json*> GetArray(const nlohmann::json& obj, std::string_view key, bool optional) {
  return Container(obj, key, optional, false);
}

// An absent or null member gives an empty map, but a single value that is not a string fails the
// whole call.
Result<std::map<std::string, std::string>> GetStringMap(const nlohmann::json& obj, std::string_view key) {
  auto m = Container(obj, key, true, true);
  if (!m) return m.error();
  std::map<std::string, std::string> out;
  if (*m == nullptr) return out;
  for (auto it = (*m)->begin(); it != (*m)->end(); ++it) {
    if (!it.value().is_string()) {
      // Names the inner member by its path: a number under a in labels is reported as field
      // "labels.a".
      return TypeError(it.value(), std::string(key) + "." + it.key(), "string");
    }
    out.emplace(it.key(), it.value().get<std::string>());
  }
  return out;
}

}  // namespace core
