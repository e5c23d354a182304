/*
 * Turns script values into text, numbers, printf output and hash keys. Number text comes from one
 * routine, LNumberText, which String and the formatter reach through LNumberString, so a number
 * reads the same wherever it is shown as text. LNumberIsInt decides there, and for verbs without a
 * case of their own, whether a number is handled as an integer. Strings are built with their bytes
 * directly behind the object. The equality and hash at the end must be changed together, since
 * equal keys have to hash alike.
 */
#include "oa/value/oaval.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>

#include "oa/value/oautil.h"

namespace oa {

namespace {

// 2^63 is exact as a double but 2^63 - 1 is not, so range tests use this bound with a strict "<".
constexpr double kTwo63 = 9223372036854775808.0;

// Spreads the input over all bits. Small whole numbers stored as doubles have zero low bits, as do
// aligned addresses, and would collide in a table that picks slots by low bits.
std::size_t Mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return static_cast<std::size_t>(x);
}

// These words are not the type names of lValueNames: a userdata prints "userdata: " here but is
// called "data" there.
std::string_view ReferencePrefix(LValueType type) {
  switch (type) {
    case LValueType::kProc: return "proc: ";
    case LValueType::kUserData: return "userdata: ";
    case LValueType::kThread: return "thread: ";
    case LValueType::kList: return "list: ";
    case LValueType::kChannel: return "channel: ";
    default: return "";
  }
}

// A number under a directive: the verb decides whether the float, the
// integer or the text form is printed.
void FormatNumber(core::FmtState& st, double x, char32_t verb) {
  switch (verb) {
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
      st.Print(core::FmtArg(x), verb);
      return;
    case 'b':
    case 'c':
    case 'd':
    case 'o':
    case 'x':
    case 'X':
    case 'U':
      // Truncates toward zero, so 3.9 under "%d" prints 3.
      st.Print(core::FmtArg(LNumberToInt(x)), verb);
      return;
    case 'i':
      st.Print(core::FmtArg(LNumberToInt(x)), 'd');
      return;
    case 's':
    case 'q': {
      const std::string text = LNumberString(x);
      st.Print(core::FmtArg(text), verb);
      return;
    }
    default:
      // The range test comes first because casting a double outside the 64-bit range is undefined.
      if (LNumberIsInt(x)) {
        st.Print(core::FmtArg(static_cast<std::int64_t>(x)), verb);
      } else {
        st.Print(core::FmtArg(x), verb);
      }
  }
}

}  // namespace

LString* LString::Make(Heap& heap, std::string_view bytes) {
  LString* s = heap.NewSized<LString>(bytes.size(), bytes.size());
  // An empty view may hold a null pointer, which memcpy must not be given. No zero byte is added
  // after the bytes; the stored size alone marks their end.
  if (!bytes.empty()) std::memcpy(reinterpret_cast<char*>(s + 1), bytes.data(), bytes.size());
  return s;
}

// Adds up the sizes first so that one allocation holds the result. The parts are copied after that
// allocation, so their bytes must stay valid across it.
LString* LString::Concat(Heap& heap, std::span<const std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  return MakeWith(heap, size, [parts](char* out) {
    for (std::string_view part : parts) {
      if (!part.empty()) std::memcpy(out, part.data(), part.size());
      out += part.size();
    }
  });
}

std::string LValue::String() const {
  switch (Type()) {
    case LValueType::kNil: return "nil";
    case LValueType::kBool: return u_.b ? "true" : "false";
    case LValueType::kNumber: return LNumberString(u_.n);
    case LValueType::kString: return std::string(static_cast<const LString*>(u_.obj)->view());
    default: {
      std::string text(ReferencePrefix(Type()));
      text += core::Sprintf("%p", static_cast<const void*>(u_.obj));
      return text;
    }
  }
}

void LValue::Format(core::FmtState& st, char32_t verb) const {
  switch (Type()) {
    case LValueType::kNumber:
      FormatNumber(st, u_.n, verb);
      return;
    case LValueType::kString: {
      const std::string_view text = static_cast<const LString*>(u_.obj)->view();
      if (verb == 'd' || verb == 'i') {
        // The text "0x1F" under "%d" prints 31 and "3.7" prints 3; a text that is no number is
        // printed as it is, under "s".
        if (auto n = parseNumber(text)) {
          FormatNumber(st, *n, 'd');
        } else {
          st.Print(core::FmtArg(text), 's');
        }
        return;
      }
      st.Print(core::FmtArg(text), verb);
      return;
    }
    default: {
      const std::string text = String();
      st.Print(core::FmtArg(text), verb);
    }
  }
}

// Not-a-number fails each comparison and the infinities fail the range, so a true result also
// means the cast to a 64-bit integer is defined.
bool LNumberIsInt(double x) { return x >= -kTwo63 && x < kTwo63 && x == std::trunc(x); }


std::string LNumberString(double x) {
  char text[kNumberTextMax];
  return std::string(text, LNumberText(x, text));
}

std::size_t LNumberText(double x, char* out) {
  if (LNumberIsInt(x)) {
    // The longest integer, -2^63, takes 20 characters, so the buffer always suffices and the error
    // code is not looked at. The cast also turns -0.0 into "0".
    return static_cast<std::size_t>(std::to_chars(out, out + kNumberTextMax, static_cast<std::int64_t>(x)).ptr - out);
  }
  // The shortest digits of a double, with sign, point and exponent, fit.
  const std::string text = core::DefaultText(x);
  const std::size_t n = std::min(text.size(), kNumberTextMax);
  std::memcpy(out, text.data(), n);
  return n;
}

std::string LVAsString(const LValue& v) {
  switch (v.Type()) {
    case LValueType::kNumber:
    case LValueType::kString: return v.String();
    default: return "";
  }
}

bool LVCanConvToString(const LValue& v) {
  return v.Type() == LValueType::kNumber || v.Type() == LValueType::kString;
}

double LVAsNumber(const LValue& v) {
  if (v.Type() == LValueType::kNumber) return v.num();
  // A str that is no number gives 0, just as "0" does; callers that must tell them apart need
  // parseNumber.
  if (auto [text, ok] = v.assertString(); ok) return parseNumber(text).value_or(0);
  return 0;
}

bool LValueKeyEq::operator()(const LValue& a, const LValue& b) const {
  if (a.Type() != b.Type()) return false;
  switch (a.Type()) {
    case LValueType::kNil: return true;
    case LValueType::kBool: return a.boolean() == b.boolean();
    case LValueType::kNumber: return a.num() == b.num();
    case LValueType::kString: {
      const auto* x = a.As<LString>();
      const auto* y = b.As<LString>();
      // Cheap tests come first: the same object, then size, then the hash each string remembers.
      // The bytes are still compared, because different strings can share a hash.
      return x == y || (x->size() == y->size() && x->Hash() == y->Hash() && x->view() == y->view());
    }
    default: return a.Object() == b.Object();
  }
}

std::size_t LValueHash::operator()(const LValue& v) const {
  switch (v.Type()) {
    case LValueType::kNil: return 0x9e3779b9;
    case LValueType::kBool: return v.boolean() ? 1 : 2;
    case LValueType::kNumber: {
      const double n = v.num() == 0 ? 0.0 : v.num();  // 0 and -0 are one key
      return Mix(std::bit_cast<std::uint64_t>(n));
    }
    case LValueType::kString: return v.As<LString>()->Hash();
    // Matches the identity test in LValueKeyEq: the hash depends on the object's address and not
    // on its contents, so changing a list does not move it as a key.
    default: return Mix(reinterpret_cast<std::uintptr_t>(v.Object()));
  }
}

}  // namespace oa
