// Text forms of values and the printf-style formatter used for messages,
// log lines and templates.
//
//   core::Sprintf("task %s ran %v (%d%%)", name, elapsed, pct)
//
// Verbs: %v (default text form), %+v (records with member names), %s, %d,
// %q (double-quoted with escapes), %p (address, "0x..."), %x %X, %o, %b,
// %c, %U, %e %E %f %F %g %G, %t, %%. Flags "-", "+", "#", "0", " ", a width
// and a ".precision" may stand between "%" and the verb. Mismatches are
// written into the text instead of failing: "%!d(string=hi)" for a verb that
// does not fit the value, "%!s(MISSING)" for a missing value,
// "%!(EXTRA string=x)" for values left over and "%!(NOVERB)" for a "%" at
// the end.
//
// A type may format itself under every verb by a member
//   void Format(core::FmtState& state, char32_t verb) const;
// which reads the directive's flags, width and precision from the state and
// prints host values through it (see FmtState).
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/core/error.h"

namespace core {

// The default text form of a JSON-like value: a text unchanged, an integer
// in decimal, a double in shortest round-trip digits (exponent form when the
// decimal exponent is below -4 or 6 or more: 0.5, 123456, 1e+06, 1.5e-05),
// true/false, null as "<nil>", a list as "[a b]", an object as
// "map[k1:v1 k2:v2]" in ascending key order.
std::string DefaultText(const nlohmann::json& value);
// The default text form of a double, as above.
std::string DefaultText(double value);

// A double in the given form: 'e' (d.ddde+XX), 'f' (ddd.ddd) or 'g' (the
// shorter of the two by the exponent rule above); 'E' and 'G' write "E".
// prec is the number of digits after the point for 'e' and 'f', the number
// of significant digits for 'g'; -1 asks for the fewest digits that read
// back as the same double. NaN, +Inf and -Inf are written as such.
std::string FormatFloat(double value, char fmt, int prec);

// Appends the UTF-8 form of a rune; surrogates and values above U+10FFFF
// become U+FFFD.
void AppendRune(std::string& out, char32_t r);

// A text between double quotes with \a \b \f \n \r \t \v \\ \" escapes,
// \xNN for bytes that are not UTF-8, \uNNNN or \UNNNNNNNN for runes that
// are not printable; printable Unicode is kept as it is.
std::string Quote(std::string_view text);
// As Quote, but every non-ASCII rune is escaped as well.
std::string QuoteASCII(std::string_view text);

class FmtArg;
class FmtState;

namespace detail {
class Printer;
// Records opt in to %v and %+v with a member
//   std::string TextForm(bool withNames) const;
// returning "{a b}" (withNames false) or "{A:a B:b}" (withNames true).
template <typename T>
concept HasTextForm = requires(const T& v, bool b) {
  { v.TextForm(b) } -> std::convertible_to<std::string>;
};
// Values that format themselves (see the top of this file).
template <typename T>
concept HasFormat = requires(const T& v, FmtState& state, char32_t verb) {
  { v.Format(state, verb) } -> std::same_as<void>;
};
template <typename T>
concept PlainInteger = std::integral<T> && !std::same_as<T, bool>;
// Callback used to walk the elements of lists and maps.
using ElementFn = void (*)(void* ctx, const FmtArg& element);
}  // namespace detail

// One value handed to Sprintf. FmtArg refers to (does not copy) texts, JSON
// values, lists, maps and records: the value must outlive the FmtArg, which
// is why temporaries of those kinds are refused at compile time. Sprintf's
// own arguments always live long enough.
class FmtArg {
 public:
  enum class Kind {
    kNil, kBool, kInt, kUint, kFloat64, kFloat32, kText, kDuration, kError,
    kJson, kPointer, kList, kMap, kRecord, kRecordPointer, kFormatter,
  };

  FmtArg() = default;  // an absent value, written "<nil>"
  FmtArg(std::nullptr_t) {}  // implicit by design
  FmtArg(bool v) : kind_(Kind::kBool) { u_.b = v; }
  template <detail::PlainInteger T>
  FmtArg(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      u_.i = v;
    } else {
      kind_ = Kind::kUint;
      u_.u = v;
    }
    type_name_ = IntegerTypeName<T>();
  }
  FmtArg(double v) : kind_(Kind::kFloat64) { u_.d = v; }
  FmtArg(long double v) : FmtArg(static_cast<double>(v)) {}
  FmtArg(float v) : kind_(Kind::kFloat32) { u_.d = v; }
  FmtArg(const char* v);  // nullptr gives "<nil>"
  FmtArg(std::string_view v) : kind_(Kind::kText), text_(v) {}
  FmtArg(const std::string& v) : kind_(Kind::kText), text_(v) {}
  FmtArg(std::string&&) = delete;
  template <typename Rep, typename Period>
  FmtArg(std::chrono::duration<Rep, Period> v) : kind_(Kind::kDuration) {
    u_.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
  }
  FmtArg(const Error& e) : kind_(Kind::kError), err_(e) {}
  FmtArg(const nlohmann::json& j) : kind_(Kind::kJson), obj_(&j) {}
  FmtArg(nlohmann::json&&) = delete;

  // Values that format themselves, by reference.
  template <detail::HasFormat T>
    requires(!detail::HasTextForm<T>)
  FmtArg(const T& v) : kind_(Kind::kFormatter), obj_(&v), format_(&FormatOf<T>) {}
  template <detail::HasFormat T>
    requires(!detail::HasTextForm<T> && !std::is_lvalue_reference_v<T>)
  FmtArg(T&&) = delete;

  // Records (see detail::HasTextForm) by reference and by pointer; other
  // pointers print their address.
  template <detail::HasTextForm T>
  FmtArg(const T& v) : kind_(Kind::kRecord), obj_(&v), record_(&RecordText<T>) {}
  template <detail::HasTextForm T>
    requires(!std::is_lvalue_reference_v<T>)
  FmtArg(T&&) = delete;
  template <typename T>
    requires(!std::same_as<std::remove_cv_t<T>, char>)
  FmtArg(T* p) : kind_(Kind::kPointer), obj_(p) {
    if constexpr (detail::HasTextForm<std::remove_cv_t<T>>) {
      kind_ = Kind::kRecordPointer;
      record_ = &RecordText<std::remove_cv_t<T>>;
    }
  }

  // Lists print as "[e1 e2]" and maps as "map[k1:v1 k2:v2]", each element
  // formatted with the verb of the placeholder.
  template <typename T>
    requires std::constructible_from<FmtArg, const T&>
  FmtArg(const std::vector<T>& v)
      : kind_(Kind::kList), obj_(&v), each_(&EachOfList<std::vector<T>>) {}
  template <typename T>
  FmtArg(std::vector<T>&&) = delete;
  template <typename K, typename V, typename C>
    requires(std::constructible_from<FmtArg, const K&> && std::constructible_from<FmtArg, const V&>)
  FmtArg(const std::map<K, V, C>& m)
      : kind_(Kind::kMap), obj_(&m), each_(&EachOfMap<std::map<K, V, C>>) {}
  template <typename K, typename V, typename C>
  FmtArg(std::map<K, V, C>&&) = delete;

  Kind kind() const { return kind_; }

  // The value's type name as written in "%!d(string=hi)".
  std::string TypeName() const;

  // Accessors for the formatter.
  bool as_bool() const { return u_.b; }
  std::int64_t as_int() const { return u_.i; }
  std::uint64_t as_uint() const { return u_.u; }
  double as_double() const { return u_.d; }
  std::string_view as_text() const { return text_; }
  const Error& as_error() const { return err_; }
  const nlohmann::json& as_json() const { return *static_cast<const nlohmann::json*>(obj_); }
  const void* as_pointer() const { return obj_; }
  std::string RecordTextForm(bool withNames) const { return record_(obj_, withNames); }
  // Calls fn for each list element, or for each map key and then its value.
  void ForEach(void* ctx, detail::ElementFn fn) const { each_(obj_, ctx, fn); }
  // Lets a self-formatting value print itself.
  void CallFormat(FmtState& state, char32_t verb) const { format_(obj_, state, verb); }

 private:
  template <typename T>
  static void FormatOf(const void* p, FmtState& state, char32_t verb) {
    static_cast<const T*>(p)->Format(state, verb);
  }
  template <typename T>
  static std::string RecordText(const void* p, bool withNames) {
    return static_cast<const T*>(p)->TextForm(withNames);
  }
  template <typename L>
  static void EachOfList(const void* p, void* ctx, detail::ElementFn fn) {
    for (const auto& e : *static_cast<const L*>(p)) fn(ctx, FmtArg(e));
  }
  template <typename M>
  static void EachOfMap(const void* p, void* ctx, detail::ElementFn fn) {
    for (const auto& [k, v] : *static_cast<const M*>(p)) {
      fn(ctx, FmtArg(k));
      fn(ctx, FmtArg(v));
    }
  }
  template <typename T>
  static const char* IntegerTypeName() {
    if constexpr (std::same_as<T, char>) return "char";
    else if constexpr (std::is_signed_v<T>) {
      if constexpr (std::same_as<T, int>) return "int";
      else if constexpr (sizeof(T) == 1) return "int8";
      else if constexpr (sizeof(T) == 2) return "int16";
      else if constexpr (sizeof(T) == 4) return "int32";
      else return "int64";
    } else {
      if constexpr (std::same_as<T, unsigned>) return "uint";
      else if constexpr (sizeof(T) == 1) return "uint8";
      else if constexpr (sizeof(T) == 2) return "uint16";
      else if constexpr (sizeof(T) == 4) return "uint32";
      else return "uint64";
    }
  }

  Kind kind_ = Kind::kNil;
  union {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double d;
  } u_{.u = 0};
  std::string_view text_;
  Error err_;
  const void* obj_ = nullptr;
  const char* type_name_ = nullptr;
  std::string (*record_)(const void*, bool) = nullptr;
  void (*each_)(const void*, void*, detail::ElementFn) = nullptr;
  void (*format_)(const void*, FmtState&, char32_t) = nullptr;
};

// The directive a self-formatting value is printed under, handed to its
// Format member: the flags, width and precision written in the format, and
// the output. Valid only during that call.
class FmtState {
 public:
  // True when the directive carries the flag: one of '-', '+', '#', ' ', '0'.
  bool Flag(char c) const;
  std::optional<int> Width() const;
  std::optional<int> Precision() const;
  // Formats `value` under `verb` as the same directive with that verb
  // would: "%+08.3d" of the state and Print(x, 'x') writes what
  // Sprintf("%+08.3x", x) writes.
  void Print(const FmtArg& value, char32_t verb);
  // Appends text unchanged, without padding.
  void Write(std::string_view text);

 private:
  friend class detail::Printer;
  FmtState(detail::Printer* p, char32_t verb, int depth) : p_(p), verb_(verb), depth_(depth) {}
  detail::Printer* p_;
  char32_t verb_;
  int depth_;
};

// Sprintf over an argument list built elsewhere (catalog messages, script
// procs). Same rules as Sprintf.
std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return SprintfArgs(format, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return SprintfArgs(format, std::span<const FmtArg>(list, sizeof...(Args)));
  }
}

// ASCII case folding and trimming for protocol words (header names, levels,
// units); bytes outside A-Z and the six ASCII spaces are left as they are.
bool EqualFold(std::string_view a, std::string_view b);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// `s` without leading and trailing " \t\n\v\f\r".
std::string TrimSpace(std::string_view s);
// The maximal runs of bytes none of which is in `seps`; empty for an empty
// text or an empty separator set.
std::vector<std::string> Fields(std::string_view s, std::string_view seps);
// The text for HTML, in element content and quoted attribute values alike:
// & < > " ' as character references (&amp; &lt; &gt; &#34; &#39;).
std::string HtmlEscape(std::string_view text);

// The %v form of any value Sprintf accepts.
template <typename T>
std::string TextOf(const T& value) {
  return Sprintf("%v", value);
}

}  // namespace core
