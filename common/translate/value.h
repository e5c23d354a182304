// Message parameters: named values filled into catalog templates.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/core/error.h"

namespace translate {

// One parameter value. It keeps its kind, so a number prints in its default
// text form and `printf` formats see a number.
class Value {
 public:
  using List = std::vector<Value>;
  using Rep = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string,
                           std::chrono::nanoseconds, List>;

  Value() = default;  // nil, printed "<nil>"
  Value(bool v) : rep_(v) {}  // implicit by design
  template <typename I>
    requires(std::is_integral_v<I> && std::is_signed_v<I> && !std::is_same_v<I, bool> &&
             !std::is_same_v<I, char>)
  Value(I v) : rep_(static_cast<std::int64_t>(v)) {}
  template <typename U>
    requires(std::is_integral_v<U> && std::is_unsigned_v<U> && !std::is_same_v<U, bool>)
  Value(U v) : rep_(static_cast<std::uint64_t>(v)) {}
  Value(double v) : rep_(v) {}
  Value(float v) : rep_(static_cast<double>(v)) {}
  Value(const char* v) : rep_(std::string(v != nullptr ? v : "")) {}
  Value(std::string v) : rep_(std::move(v)) {}
  Value(std::string_view v) : rep_(std::string(v)) {}
  template <typename R, typename P>
  Value(std::chrono::duration<R, P> d) : rep_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Value(const core::Error& e) : rep_(e ? e.text() : std::string("<nil>")) {}
  Value(List v) : rep_(std::move(v)) {}
  // A list of texts, printed "[a b c]".
  Value(const std::vector<std::string>& v) : rep_(List(v.begin(), v.end())) {}

  const Rep& rep() const { return rep_; }
  // For refilling a kept value in place without a temporary in between.
  Rep& rep() { return rep_; }
  bool IsNil() const { return std::holds_alternative<std::monostate>(rep_); }

  // The default text form ("%v"): texts as they are, numbers in shortest
  // form, durations as "1m30s", lists as "[a b c]", nil as "<nil>".
  std::string Text() const;

  // The value formatted by a printf-style format with one verb ("%.4f",
  // "%032X", "%p", "%q", ...).
  std::string Format(std::string_view format) const;

  bool operator==(const Value&) const = default;

 private:
  Rep rep_;
};

// Named parameters of a message.
using Params = std::map<std::string, Value>;

// A printf-style format applied to several values in order.
std::string FormatValues(std::string_view format, const std::vector<Value>& values);

// The default text form of a parameter map: "map[a:1 b:x]", keys ascending.
std::string ParamsText(const Params& params);

}  // namespace translate
