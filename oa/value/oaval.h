// Script values: the nine kinds, their type names and text forms, strings
// on the heap, and the handles through which host code keeps values alive.
//
// An LValue is a small tagged value: nil, a bool and a number are held in
// it; every other kind refers to one heap object (see oaheap.h). Copying a
// value copies the number or the reference.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#if defined(__x86_64__)
#include <emmintrin.h>
#endif
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/text.h"
#include "oa/value/oaheap.h"

namespace oa {

// The kinds, in the order of their type names.
enum class LValueType : std::uint8_t {
  kNil,
  kBool,
  kNumber,
  kString,
  kProc,
  kUserData,
  kThread,
  kList,
  kChannel,
};

// The type names as scripts see them, in kind order; every type error
// message uses them.
inline constexpr std::array<std::string_view, 9> lValueNames = {
    "nil", "bool", "num", "str", "proc", "data", "thread", "list", "chan",
};

// The type name of a kind.
inline std::string_view String(LValueType type) { return lValueNames[static_cast<std::size_t>(type)]; }

class LProc;  // made by the machine

// HashBytes of the n < 8 bytes that lie in the low bytes of `word` in
// memory order (the bytes above them zero or not): the same words mixed,
// taken from the word instead of from memory.
inline std::size_t HashShortWord(std::uint64_t word, std::size_t n) {
  const auto mix = [](std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
  };
  std::uint64_t h = 0x9e3779b97f4a7c15u ^ n;
  if (n >= 4) {
    const std::uint64_t first = word & 0xffffffffu;
    const std::uint64_t last = (word >> (8 * (n - 4))) & 0xffffffffu;
    h = mix(h ^ (first << 32 | last), 0x94d049bb133111ebu);
  } else if (n > 0) {
    const auto byte = [word](std::size_t i) { return (word >> (8 * i)) & 0xffu; };
    h = mix(h ^ (byte(0) << 16 | byte(n / 2) << 8 | byte(n - 1)), 0x94d049bb133111ebu);
  }
  return static_cast<std::size_t>(mix(h, 0x2545f4914f6cdd1du));
}

// The hash of a string's bytes, as LString::Hash gives it: words mixed by
// a multiply, inline, since most keys are short names.
inline std::size_t HashBytes(std::string_view bytes) {
  const auto mix = [](std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
  };
  const auto load = [](const char* p, std::size_t n) {
    std::uint64_t w = 0;
    __builtin_memcpy(&w, p, n);
    return w;
  };
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint64_t h = 0x9e3779b97f4a7c15u ^ n;
  for (; n >= 8; p += 8, n -= 8) h = mix(h ^ load(p, 8), 0xbf58476d1ce4e5b9u);
  if (n >= 4) {
    // The last 4 to 7 bytes as two loads that may overlap.
    h = mix(h ^ (load(p, 4) << 32 | load(p + n - 4, 4)), 0x94d049bb133111ebu);
  } else if (n > 0) {
    const std::uint64_t w = static_cast<std::uint64_t>(static_cast<unsigned char>(p[0])) << 16 |
                            static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
                            static_cast<unsigned char>(p[n - 1]);
    h = mix(h ^ w, 0x94d049bb133111ebu);
  }
  return static_cast<std::size_t>(mix(h, 0x2545f4914f6cdd1du));
}

// An immutable string of bytes on the heap (any byte values, no encoding).
class LString final : public GcObject {
 public:
  static constexpr LValueType kType = LValueType::kString;
  static constexpr bool kNeverReleases = true;

  static LString* Make(Heap& heap, std::string_view bytes);
  // A str of the parts' bytes one after the other.
  static LString* Concat(Heap& heap, std::span<const std::string_view> parts);
  // A str of `size` bytes that fill(char* bytes) writes.
  template <typename Fill>
  static LString* MakeWith(Heap& heap, std::size_t size, Fill&& fill) {
    LString* s = heap.NewSized<LString>(size, size);
    fill(reinterpret_cast<char*>(s + 1));
    return s;
  }

  std::string_view view() const { return {data(), size_}; }
  const char* data() const { return reinterpret_cast<const char*>(this + 1); }
  std::size_t size() const { return size_; }
  // The hash of the bytes, computed once.
  std::size_t Hash() const {
    if (hash_ == 0) hash_ = HashBytes(view());
    return hash_;
  }

  void Trace(GcMarker&) const override {}

 private:
  friend class Heap;
  explicit LString(std::size_t size) noexcept : size_(size) {
    SetNothingToRelease(true);
    SetLeaf();
  }

  std::size_t size_;
  mutable std::size_t hash_ = 0;  // 0 until computed (a hash of 0 is computed each time)
};

class LValue {
 public:
  // Nil.
  constexpr LValue() noexcept = default;
  // A reference to a heap object of a value kind: a type that names its
  // kind as `static constexpr LValueType kType`. A null pointer gives nil.
  template <typename T>
    requires requires { T::kType; }
  explicit LValue(T* object) noexcept : tag_(tagOf(object != nullptr ? T::kType : LValueType::kNil)) {
    u_.obj = object;
  }

  static constexpr LValue Number(double n) noexcept {
    LValue v;
    v.tag_ = tagOf(LValueType::kNumber);
    v.u_.n = n;
    return v;
  }
  static constexpr LValue Bool(bool b) noexcept {
    LValue v;
    v.tag_ = tagOf(LValueType::kBool);
    v.u_.b = b;
    return v;
  }
  // A reference of a kind known only at run time; `object` must be of that
  // kind (kProc, kUserData, kThread, kList, kChannel or kString).
  static LValue Ref(LValueType type, GcObject* object) noexcept {
    LValue v;
    v.tag_ = tagOf(object != nullptr ? type : LValueType::kNil);
    v.u_.obj = object;
    return v;
  }

  LValueType Type() const { return static_cast<LValueType>(tag_); }
  // The text form: numbers in the language's form, strings as their bytes,
  // "nil", "true", "false", and "<kind>: 0x<address>" for references.
  std::string String() const;

  // The number and true for a num; 0 and false otherwise.
  std::pair<double, bool> assertFloat64() const {
    return Type() == LValueType::kNumber ? std::pair{u_.n, true} : std::pair{0.0, false};
  }
  // The bytes and true for a str; the empty string and false otherwise.
  std::pair<std::string_view, bool> assertString() const {
    if (Type() != LValueType::kString) return {std::string_view(), false};
    return {static_cast<const LString*>(u_.obj)->view(), true};
  }
  // The proc of a proc value; null otherwise.
  template <typename P = LProc>
  P* assertProc() const {
    return As<P>();
  }

  bool IsNil() const { return Type() == LValueType::kNil; }
  // The object of a reference of kind T::kType; null otherwise.
  template <typename T>
  T* As() const {
    return Type() == T::kType ? static_cast<T*>(u_.obj) : nullptr;
  }
  // The heap object a reference refers to; null for nil, bools and numbers.
  GcObject* Object() const { return Type() > LValueType::kNumber ? u_.obj : nullptr; }
  // Unchecked accessors, for callers that tested the kind.
  double num() const { return u_.n; }
  bool boolean() const { return u_.b; }
  template <typename T>
  T* ObjectAs() const {
    return static_cast<T*>(u_.obj);
  }

  // Formats the value for the printf-style formatter (core::Sprintf): a num
  // and a str choose the converted value and verb, other kinds print their
  // text form.
  void Format(core::FmtState& state, char32_t verb) const;

 private:
  // The kind in a whole word: every write of a value stores two whole
  // words, so a read of either word right after takes it from the store
  // (a word read over a one-byte kind just written waits until the store
  // reaches the cache).
  static constexpr std::uint64_t tagOf(LValueType type) { return static_cast<std::uint64_t>(type); }
  std::uint64_t tag_ = tagOf(LValueType::kNil);
  union {
    double n;
    bool b;
    GcObject* obj;
  } u_{.obj = nullptr};
};

inline constexpr LValue LNil{};
inline constexpr LValue LTrue = LValue::Bool(true);
inline constexpr LValue LFalse = LValue::Bool(false);

[[gnu::always_inline]] inline void Heap::Barrier(const GcObject* holder, const LValue& value) {
  // The value's kind first: it is at hand, where the holder's bit is a load.
  const GcObject* object = value.Object();
  if (object != nullptr && holder->GcOld() && !object->GcOld()) [[unlikely]] {
    if (value.Type() == LValueType::kString) {
      keepLeaf(object);
    } else {
      remember(object);
    }
  }
}

inline void GcMarker::Mark(const LValue& value) {
  if (const LString* s = value.As<LString>()) {
    MarkLeaf(s);
  } else {
    Mark(value.Object());
  }
}

// A str value holding a copy of the bytes.
inline LValue LStringValue(Heap& heap, std::string_view bytes) { return LValue(LString::Make(heap, bytes)); }

// The text form of a number: integral values in the signed 64-bit range as
// decimal integers ("0" for negative zero), "NaN", "+Inf", "-Inf", else the
// shortest digits that read back as the number, in plain notation for
// decimal exponents from -4 to 5 and in exponent notation otherwise.
std::string LNumberString(double x);
// LNumberString into a buffer of kNumberTextMax bytes; the text's length.
inline constexpr std::size_t kNumberTextMax = 32;
std::size_t LNumberText(double x, char* out);
// The text of a str, or of a num written into `number`, and true; false
// for every other kind.
inline bool LVText(const LValue& v, char (&number)[kNumberTextMax], std::string_view& text) {
  if (auto [s, ok] = v.assertString(); ok) {
    text = s;
    return true;
  }
  if (auto [x, ok] = v.assertFloat64(); ok) {
    text = std::string_view(number, LNumberText(x, number));
    return true;
  }
  return false;
}

// A number as a 64-bit integer, truncated toward zero; not-a-number, the
// infinities and values outside the signed 64-bit range give -2^63. Inline,
// for the instruction loop and format: on x86-64 one conversion, whose
// result for those is -2^63, with no range test first.
inline std::int64_t LNumberToInt(double x) {
#if defined(__x86_64__)
  return _mm_cvttsd_si64(_mm_set_sd(x));
#else
  if (!(x >= -0x1p63 && x < 0x1p63)) return INT64_MIN;
  return static_cast<std::int64_t>(x);
#endif
}

// True when x is integral and within the signed 64-bit range.
bool LNumberIsInt(double x);

// The text of a num or str value; the empty string for every other kind.
std::string LVAsString(const LValue& v);
// True for num and str values.
bool LVCanConvToString(const LValue& v);
// A num's number; the number a str's text reads as (0 when it is none); 0
// for every other kind.
double LVAsNumber(const LValue& v);
// False for nil and false, true for every other value.
inline bool LVAsBool(const LValue& v) {
  return !(v.IsNil() || (v.Type() == LValueType::kBool && !v.boolean()));
}

// Key identity of the general map and of raw equality: the same kind, and
// numbers of the same value (0 and -0 alike, not-a-number equal to
// nothing), strings of the same bytes, bools of the same truth, references
// to the same object.
struct LValueKeyEq {
  bool operator()(const LValue& a, const LValue& b) const;
};
// A hash that agrees with LValueKeyEq.
struct LValueHash {
  std::size_t operator()(const LValue& v) const;
};

// One value kept alive by the heap while the handle lives.
class Rooted final : public GcRootSet {
 public:
  explicit Rooted(Heap& heap, LValue value = LNil) : GcRootSet(heap), value_(value) {}
  Rooted(const Rooted& other) = default;
  Rooted& operator=(const Rooted& other) {
    value_ = other.value_;
    return *this;
  }

  const LValue& get() const { return value_; }
  void set(LValue value) { value_ = value; }

  void TraceRoots(GcMarker& marker) const override { marker.Mark(value_); }

 private:
  LValue value_;
};

// A growable array of values kept alive by the heap while it lives.
class RootedValues final : public GcRootSet {
 public:
  explicit RootedValues(Heap& heap) : GcRootSet(heap) {}

  std::vector<LValue> values;

  void TraceRoots(GcMarker& marker) const override {
    for (const LValue& v : values) marker.Mark(v);
  }
};

}  // namespace oa
