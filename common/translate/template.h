// Catalog texts as templates: actions between "{{" and "}}" filled in from
// a message's parameters.
//
//   {{ .name }}               the parameter's default text form, "<no value>" when absent
//   {{ . }}                   the whole parameter map, "map[k:v ...]"
//   {{ printf "%.4f" .secs }} a printf-style format applied to operands
//   {{ .x | printf "%05d" }}  a pipeline: the left value becomes the last argument
// Operands are parameters, ".", quoted texts and numbers; "{{-" and "-}}"
// trim the white space beside the action. The engine is core::Template with
// this use's function table (printf) and literal reader.
#pragma once

#include <string>
#include <string_view>

#include "common/core/result.h"
#include "common/core/template.h"
#include "common/translate/value.h"

namespace translate {

class Template {
 public:
  // Parses `text`; `name` (the message id) appears in error texts, e.g.
  // "template: common.x:1: unclosed action".
  static core::Result<Template> Parse(std::string_view name, std::string_view text);

  // The text with its actions filled in. Fails on actions that cannot be
  // evaluated (a field of a parameter, an unknown operand kind).
  core::Result<std::string> Execute(const Params& params) const;

  // The text as given.
  const std::string& source() const { return source_; }

 private:
  Template(core::Template compiled, std::string source, bool plain)
      : compiled_(std::move(compiled)), source_(std::move(source)), plain_(plain) {}

  core::Template compiled_;  // unused for a plain text
  std::string source_;
  bool plain_ = false;  // no action: the text is the output

};

}  // namespace translate
