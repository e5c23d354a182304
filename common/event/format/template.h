// A small text-template engine for user-supplied log layouts.
//
// Text outside actions is copied. Actions stand between "{{" and "}}"; a
// "-" right after "{{" or right before "}}" (followed or preceded by a blank)
// trims the white space next to the action. "{{/* ... */}}" is a comment.
// Inside an action:
//   .Name.Sub   a member of the data (members of maps by their key)
//   .           the data itself
//   "text"      a text with the usual backslash escapes; `text` raw
//   123         a number, kept as its text
//   f a b       a call of the function f with arguments a and b
//   (f a)       a nested call
//   x | f a     a pipeline: the value of x becomes the last argument of f
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.h"

namespace event::format {

// A value inside a template: its text form, and, for values that a
// function may want to read as something else (a log level), an integer.
struct TemplateValue {
  std::string text;
  std::optional<int> number;
};

// Resolves a member path (".A.b" gives {"A", "b"}; "." gives {}) against
// the data of one run.
using TemplateResolver = std::function<core::Result<TemplateValue>(const std::vector<std::string>& path)>;

using TemplateFunction = std::function<core::Result<TemplateValue>(const std::vector<TemplateValue>& args)>;

class Template {
 public:
  using Functions = std::map<std::string, TemplateFunction, std::less<>>;

  // Parses `text` as the template `name`; a call of a function that
  // `functions` does not hold is a parse error.
  static core::Result<Template> Parse(std::string name, std::string_view text, const Functions& functions);

  // Runs the template with the functions given to Parse (or a map with the
  // same names); members are looked up through `resolve`.
  core::Result<std::string> Execute(const TemplateResolver& resolve, const Functions& functions) const;

  struct Node;

 private:
  std::string name_;
  std::shared_ptr<const std::vector<Node>> nodes_;
};

}  // namespace event::format
