/*
 * Checks the template engine from source text to final string or error message. Most cases go
 * through one table and the Render helper, which parses and runs with the same small function
 * table and resolver and turns failures into text, so results and errors compare alike. A second
 * test replaces the literal reader to show that numbers and quoted texts both pass through it.
 */
#include "common/core/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace core {
namespace {

// join shows argument order and count in its output: arguments "p" and "a" give "p+a". fail lets a
// run-time error come from inside a function.
const TemplateFunctions kFunctions = {
    {"join",
     [](const std::vector<TemplateValue>& a) -> core::Result<TemplateValue> {
       std::string out;
       for (const auto& v : a) out += (out.empty() ? "" : "+") + v.text;
       return TemplateValue{out, {}};
     }},
    {"fail", [](const std::vector<TemplateValue>&) -> core::Result<TemplateValue> { return core::Error::New("boom"); }},
};

// Knows just three paths: the empty one for ".", {"A"} and {"M", "k"}. Other paths fail with their
// last name in the message.
core::Result<TemplateValue> Resolve(const std::vector<std::string>& path) {
  if (path.empty()) return TemplateValue{"DOT", {}};
  if (path == std::vector<std::string>{"A"}) return TemplateValue{"a", {}};
  if (path == std::vector<std::string>{"M", "k"}) return TemplateValue{"mk", {}};
  return core::Error::New("can't evaluate field " + path.back());
}

std::string Render(std::string_view text) {
  // The prefixes "parse: " and "exec: " record which phase failed, so a row also fixes when an
  // error must show up.
  auto t = Template::Parse("t", text, kFunctions);
  if (!t) return "parse: " + t.error().text();
  auto out = t->Execute(Resolve, kFunctions);
  return out ? *out : "exec: " + out.error().text();
}

TEST(Template, Table) {
  struct {
    const char* text;
    const char* want;
  } rows[] = {
      {"plain text", "plain text"},
      {"x{{.A}}y{{ . }}z", "xayDOTz"},
      {"{{ .M.k }}", "mk"},
      {"{{ join .A \"q\\\"t\" `r\\n` 12 }}", "a+q\"t+r\\n+12"},
      {"{{ .A | join \"p\" | join }}", "p+a"},
      {"{{ join (join .A .A) \"x\" }}", "a+a+x"},
      {"a  {{- .A -}}  \n b", "aab"},
      {"a {{/* note */}}b", "a b"},
      {"line1\n{{ .Nope }}", "exec: template: t:2: executing \"t\" at <.Nope>: can't evaluate field Nope"},
      {"{{ fail }}", "exec: template: t:1: executing \"t\" at <fail>: error calling fail: boom"},
      {"{{ nothere .A }}", "parse: template: t:1: function \"nothere\" not defined"},
      {"{{ .A ", "parse: template: t:1: unclosed action"},
      {"{{ .A .A }}", "parse: template: t:1: can't give argument to non-function"},
      {"{{ \"open }}", "parse: template: t:1: unterminated quoted string"},
      {"{{ }}", "parse: template: t:1: missing value for command"},
      {"{{ .A | }}", "parse: template: t:1: missing command after |"},
      {"{{ .A | .A }}", "parse: template: t:1: non executable command in pipeline stage 2"},
      {"{{ (join .A }}", "parse: template: t:1: unclosed left paren"},
  };
  for (const auto& r : rows) EXPECT_EQ(Render(r.text), r.want) << r.text;
}

TEST(Template, LiteralsGoThroughTheUsesReader) {
  // Accepts 7 as the only number and renders it as "seven", so output that still shows the digit
  // would mean the reader was bypassed.
  TemplateLiteral numbersOnly = [](std::string_view text, bool number) -> Result<TemplateValue> {
    if (number && text != "7") return Error::New("bad number syntax: \"" + std::string(text) + "\"");
    return TemplateValue{number ? "seven" : std::string(text), {}};
  };
  auto t = Template::Parse("t", "{{ join 7 'q' }}", kFunctions, numbersOnly);
  // Single quotes start no operand, so parsing fails at 'q' although 7 was accepted before it.
  EXPECT_FALSE(t);
  t = Template::Parse("t", "{{ join 7 \"it\\'s\" }}", kFunctions, numbersOnly);
  ASSERT_TRUE(t) << t.error().text();
  // The escape is resolved before the reader sees the text, hence it's without a backslash.
  EXPECT_EQ(*t->Execute(Resolve, kFunctions), "seven+it's");
  EXPECT_EQ(Template::Parse("t", "{{ join 8 }}", kFunctions, numbersOnly).error().text(),
            "template: t:1: bad number syntax: \"8\"");
}

}  // namespace
}  // namespace core
