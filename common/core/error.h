// Error values shared by every package.
//
// An Error is either "no error" (the default) or a text with an optional
// cause. Named sentinel errors (ErrKeyNotExist, ErrTimeout, ...) are compared
// by identity with Is(), never by text, so two errors with the same text but
// different origins stay distinct.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace core {

class Error {
 public:
  // No error.
  Error() = default;

  // A new error with the given text; distinct from every other error.
  static Error New(std::string text);

  // A new error whose text is `text` and whose chain continues with `cause`,
  // so that Is(cause-or-anything-it-wraps) holds. The text is used as given:
  // callers build "context: " + cause.text() themselves where they want it.
  static Error Wrap(std::string text, const Error& cause);

  // Convenience: "context: <cause text>" wrapping cause.
  static Error Context(std::string_view context, const Error& cause);

  // True when this holds an error.
  explicit operator bool() const { return static_cast<bool>(rep_); }
  bool ok() const { return !rep_; }

  // The error's text; "" for no error.
  const std::string& text() const;
  // Same as text(), for symmetry with other languages' error values.
  const std::string& message() const { return text(); }

  // True when this error is `target` or wraps it (identity comparison).
  bool Is(const Error& target) const;

  // The wrapped error, or no error.
  Error cause() const;

  // Identity comparison of the outermost error.
  bool same(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// Operating-system error texts in the lower-case "op path: reason" form,
// e.g. OSError("stat", "/x", ENOENT) gives "stat /x: no such file or directory".
// An empty path gives "op: reason".
Error OSError(std::string_view op, std::string_view path, int errnum);

// The lower-case reason text for an errno value ("no such file or directory",
// "connection refused", "permission denied", ...).
std::string ErrnoText(int errnum);

}  // namespace core
