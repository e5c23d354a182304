// The suite's one text-template engine: catalog messages and user-supplied
// log layouts both run on it, each with a function table of its own.
//
// Text outside actions is copied. Actions stand between "{{" and "}}"; a
// "-" right after "{{" or right before "}}" (followed or preceded by a blank)
// trims the white space next to the action. "{{/* ... */}}" is a comment.
// Inside an action:
//   .Name.Sub   a member of the data, looked up through the resolver
//   .           the data itself
//   "text"      a text with the usual backslash escapes; `text` raw
//   123         a number, read by the use's literal reader
//   f a b       a call of the function f with arguments a and b
//   (f a)       a nested call
//   x | f a     a pipeline: the value of x becomes the last argument of f
// Errors read "template: <name>:<line>: <what>"; a failure while running
// names the failing field or function: "executing "<name>" at <.A.b>: ...".
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.h"

namespace core {

// A value inside a template: the text an action writes, and the use's own
// value behind it (a message parameter, a log level) for its functions.
struct TemplateValue {
  std::string text;
  std::any data;
};

using TemplateFunction = std::function<Result<TemplateValue>(const std::vector<TemplateValue>& args)>;
using TemplateFunctions = std::map<std::string, TemplateFunction, std::less<>>;

// Resolves a member path (".A.b" gives {"A", "b"}; "." gives {}) against
// the data of one run.
using TemplateResolver = std::function<Result<TemplateValue>(const std::vector<std::string>& path)>;

// Reads a literal of the template text: a quoted or raw text (`number`
// false) or a number as written (true). The default keeps the text.
using TemplateLiteral = std::function<Result<TemplateValue>(std::string_view text, bool number)>;

class Template {
 public:
  // Parses `text` as the template `name`; a call of a function that
  // `functions` does not hold is a parse error, so is a literal the reader
  // refuses.
  static Result<Template> Parse(std::string name, std::string_view text, const TemplateFunctions& functions,
                                const TemplateLiteral& literal = {});

  // Runs the template with the functions given to Parse (or a table with
  // the same names); members are looked up through `resolve`.
  Result<std::string> Execute(const TemplateResolver& resolve, const TemplateFunctions& functions) const;

  const std::string& name() const { return name_; }

  struct Node;

 private:
  std::string name_;
  std::shared_ptr<const std::vector<Node>> nodes_;
};

}  // namespace core
