/*
 * Turns parameter values into text through the core printf-style formatter. A scalar becomes one
 * formatter argument that refers to the value's own storage, so the value must stay alive until
 * the call returns. A list is never handed over as a list: it is taken apart element by element or
 * put into its text form first. Text and listText call each other, which is how nested lists
 * print.
 */
#include "common/translate/value.h"

#include "common/core/text.h"

namespace translate {
namespace {

std::string listText(const Value::List& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += list[i].Text();
  }
  return out + "]";
}

// The value as the formatter's argument; texts are referred to, not copied.
core::FmtArg arg(const Value::Rep& rep) {
  return std::visit(
      [](const auto& v) -> core::FmtArg {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return core::FmtArg();
        } else if constexpr (std::is_same_v<T, Value::List>) {
          return core::FmtArg();  // lists are handled by the callers
        } else {
          return core::FmtArg(v);
        }
      },
      rep);
}

}  // namespace

std::string Value::Text() const {
  if (const auto* list = std::get_if<List>(&rep_)) return listText(*list);
  const core::FmtArg a = arg(rep_);
  return core::SprintfArgs("%v", std::span<const core::FmtArg>(&a, 1));
}

std::string Value::Format(std::string_view format) const {
  if (const auto* list = std::get_if<List>(&rep_)) {
    // Each element formatted with the same verb, as for any list.
    std::string out = "[";
    // The recursion carries the format into nested lists: "%02d" on a list of 1 and a list of 2
    // and 3 gives "[01 [02 03]]". An empty list gives "[]" whatever the format says.
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i > 0) out += ' ';
      out += (*list)[i].Format(format);
    }
    return out + "]";
  }
  const core::FmtArg a = arg(rep_);
  return core::SprintfArgs(format, std::span<const core::FmtArg>(&a, 1));
}

std::string FormatValues(std::string_view format, const std::vector<Value>& values) {
  std::vector<std::string> listTexts;  // lists go in their text form
  // The reserve keeps the views in args valid. At most one text per value is added, so the vector
  // does not reallocate and move strings that args already points into.
  listTexts.reserve(values.size());
  std::vector<core::FmtArg> args;
  for (const auto& v : values) {
    if (std::holds_alternative<Value::List>(v.rep())) {
      listTexts.push_back(v.Text());
      args.emplace_back(std::string_view(listTexts.back()));
    } else {
      args.push_back(arg(v.rep()));
    }
  }
  return core::SprintfArgs(format, args);
}

std::string ParamsText(const Params& params) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : params) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + v.Text();
  }
  return out + "]";
}

}  // namespace translate
