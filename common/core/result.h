// Result<T>: a value or an Error, like a small std::expected.
//
//   Result<int> r = parse(...);
//   if (!r) return r.error();
//   use(*r);
//
// Result<void> carries only an error; an Error that holds no error is success.
// Constructing a Result<T> from an Error that holds no error is a programming
// fault and is turned into an error text so it never passes as a value.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/core/error.h"

namespace core {

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  Result(const T& v) : v_(std::in_place_index<0>, v) {}  // implicit by design
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <typename U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  Result(Error e) : v_(std::in_place_index<1>, e ? std::move(e) : Error::New("internal error: empty error in result")) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }

  template <typename U>
  T value_or(U&& alt) const& { return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(alt)); }

  // The error; no error when a value is held.
  Error error() const { return has_value() ? Error() : std::get<1>(v_); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e)) {}  // implicit by design

  bool has_value() const { return !err_; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }
  Error error() const { return err_; }

 private:
  Error err_;
};

// Success for Result<void>.
inline Result<void> Ok() { return {}; }

}  // namespace core
