/*
 * Parses small templates and fills them in, checking the output and then the exact error texts.
 * Syntax errors come from Parse, while a path that cannot be followed shows only when Execute has
 * the parameters.
 */
#include "common/translate/template.h"

#include <gtest/gtest.h>

#include <chrono>

namespace translate {
namespace {

// Covers both ways through Template: "plain text" and "}} alone" hold no "{{" and are returned as
// given, the others are compiled. With "%032X" the six digits of ABCDEF follow 26 zeros, and
// "%.4f" rounds 1.23456789 to 1.2346.
TEST(TemplateTest, Filling) {
  const Params params{{"p1", "disk"},
                      {"n", 42},
                      {"secs", 1.23456789},
                      {"id", std::uint64_t{0xABCDEF}},
                      {"d", std::chrono::seconds(90)},
                      {"list", Value::List{"a", 1}}};
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"plain text", "plain text"},
      {"{{ .p1 }} is full", "disk is full"},
      {"{{.p1}}|{{ .p1}}|{{.p1 }}", "disk|disk|disk"},
      {"missing {{ .p9 }}", "missing <no value>"},
      {"{{ .n }} {{ .d }} {{ .list }}", "42 1m30s [a 1]"},
      {"{{ printf \"%.4f\" .secs }}s", "1.2346s"},
      {"{{ printf \"%032X\" .id }}", "00000000000000000000000000ABCDEF"},
      {"{{ printf \"%s-%d\" .p1 .n }}", "disk-42"},
      {"{{ .n | printf \"%05d\" }}", "00042"},
      {"{{ printf \"%q\" .p1 }}", "\"disk\""},
      {"a {{- .p1 -}} b", "adiskb"},
      {"{{ \"lit\" }}", "lit"},
      {"}} alone", "}} alone"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("msg", c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().text();
    EXPECT_EQ(*t->Execute(params), c.want) << c.text;
  }
}

// The parameters are given as p2, p1 and printed in key order.
TEST(TemplateTest, WholeMap) {
  auto t = Template::Parse("msg", "{{ . }}");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t->Execute({{"p2", 2}, {"p1", "x"}}), "map[p1:x p2:2]");
  EXPECT_EQ(*t->Execute({}), "map[]");
}

// The number after "msg" is the line within the text: the second row has a line break before its
// action, hence 2.
TEST(TemplateTest, ParseErrors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"a {{ .p1 ", "template: msg:1: unclosed action"},
      {"line\n{{ }}", "template: msg:2: missing value for command"},
      {"{{ upper .p1 }}", "template: msg:1: function \"upper\" not defined"},
      {"{{ .p1 .p2 }}", "template: msg:1: can't give argument to non-function"},
      {"{{ \"abc }}", "template: msg:1: unterminated quoted string"},
  };
  for (const auto& c : cases) EXPECT_EQ(Template::Parse("msg", c.text).error().text(), c.want) << c.text;
}

// Parsing accepts the two-part path. As p1 exists, the message says "a non-map value"; an absent
// parameter would give "<nil>".
TEST(TemplateTest, ExecutionError) {
  auto t = Template::Parse("msg", "x {{ .p1.sub }}");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Execute({{"p1", "v"}}).error().text(),
            "template: msg:1: executing \"msg\" at <.p1.sub>: can't evaluate field sub in a non-map value");
}

}  // namespace
}  // namespace translate
