#include "common/translate/template.h"

#include <cstdlib>
#include <utility>

namespace translate {

namespace {

// What a value of a catalog template holds behind its text: a parameter or
// literal, the whole parameter map ("."), or nothing (a parameter the
// message does not give).
struct Held {
  enum Kind { kValue, kNoValue, kMap } kind = kValue;
  Value value;
};

core::TemplateValue valueOf(Value v) {
  std::string text = v.Text();
  return core::TemplateValue{std::move(text), Held{Held::kValue, std::move(v)}};
}

const Held* heldOf(const core::TemplateValue& v) { return std::any_cast<Held>(&v.data); }

// Texts stay texts; numbers read as integers, else as reals.
core::Result<core::TemplateValue> readLiteral(std::string_view text, bool number) {
  if (!number) return valueOf(Value(std::string(text)));
  std::string s(text);
  char* end = nullptr;
  long long n = std::strtoll(s.c_str(), &end, 10);
  if (end != nullptr && *end == '\0') return valueOf(Value(static_cast<std::int64_t>(n)));
  double d = std::strtod(s.c_str(), &end);
  if (end != nullptr && *end == '\0') return valueOf(Value(d));
  return core::Error::New("bad number syntax: \"" + s + "\"");
}

// printf: the format, then its values; a piped value comes last.
const core::TemplateFunctions& functions() {
  static const core::TemplateFunctions table = {
      {"printf",
       [](const std::vector<core::TemplateValue>& args) -> core::Result<core::TemplateValue> {
         if (args.empty()) return core::Error::New("wrong number of args for printf: want at least 1 got 0");
         const Held* format = heldOf(args[0]);
         const auto* text = format != nullptr && format->kind == Held::kValue
                                ? std::get_if<std::string>(&format->value.rep())
                                : nullptr;
         if (text == nullptr) return core::Error::New("wrong type for value; expected string");
         std::vector<Value> values;
         for (std::size_t k = 1; k < args.size(); ++k) {
           const Held* h = heldOf(args[k]);
           if (h == nullptr || h->kind == Held::kNoValue) values.emplace_back();
           else if (h->kind == Held::kMap) values.emplace_back(args[k].text);
           else values.push_back(h->value);
         }
         return valueOf(Value(FormatValues(*text, values)));
       }},
  };
  return table;
}

}  // namespace

core::Result<Template> Template::Parse(std::string_view name, std::string_view text) {
  // Most catalog texts hold no action: they are their own output, and a
  // program's start-up registers hundreds of them.
  if (text.find("{{") == std::string_view::npos) return Template(core::Template(), std::string(text), true);
  auto compiled = core::Template::Parse(std::string(name), text, functions(), readLiteral);
  if (!compiled) return compiled.error();
  return Template(std::move(*compiled), std::string(text), false);
}

core::Result<std::string> Template::Execute(const Params& params) const {
  if (plain_) return source_;
  return compiled_.Execute(
      [&](const std::vector<std::string>& path) -> core::Result<core::TemplateValue> {
        if (path.empty()) return core::TemplateValue{ParamsText(params), Held{Held::kMap, {}}};
        auto it = params.find(path[0]);
        if (path.size() > 1) {
          return core::Error::New("can't evaluate field " + path[1] + " in " +
                                  (it == params.end() ? "<nil>" : "a non-map value"));
        }
        if (it == params.end()) return core::TemplateValue{"<no value>", Held{Held::kNoValue, {}}};
        return valueOf(it->second);
      },
      functions());
}

}  // namespace translate
