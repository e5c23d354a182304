/*
 * Feeds whole texts to the reader and compares whole pair lists, so the order of keys is checked
 * along with their contents. Malformed escapes are checked by their error, and the fuzz corpus is
 * replayed last.
 */
#include "common/translate/properties.h"

#include <gtest/gtest.h>

#include "common/translate/fuzz/catalog_fuzz.h"
#include "testing/test_support.h"

namespace translate {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// A doubled backslash in these literals is a single one in the catalog text, so "k=a\\\\\nn=b\n"
// holds two before the line break and does not continue.
TEST(PropertiesTest, Syntax) {
  struct Case {
    const char* name;
    const char* text;
    Entries want;
  } cases[] = {
      {"separators", "a=1\nb:2\nc 3\nd\t=\t4\ne = : 5\n",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", ": 5"}}},
      {"comments and blanks", "# c\n  ! c\n\n   \nk=v\n", {{"k", "v"}}},
      {"trailing blanks kept", "k = v  \n", {{"k", "v  "}}},
      {"key alone", "lonely\nother=\n", {{"lonely", ""}, {"other", ""}}},
      {"leading blanks of key", "   k=v\n", {{"k", "v"}}},
      {"continuation", "k=one \\\n    two\\\n three\n", {{"k", "one twothree"}}},
      {"continuation at end of text", "k=v\\", {{"k", "v"}}},
      {"escaped backslash ends no line", "k=a\\\\\nn=b\n", {{"k", "a\\"}, {"n", "b"}}},
      {"escapes", "k=\\n\\t\\r\\f\\x\\\\\\:\\=", {{"k", "\n\t\r\fx\\:="}}},
      {"escaped separators in key", "a\\ b\\:c\\=d=v\n", {{"a b:c=d", "v"}}},
      {"unicode", "k=\\u00e9\\u4e2d\\ud83d\\ude00\n", {{"k", "é中\xF0\x9F\x98\x80"}}},
      {"utf-8 text", "k=Zeitüberschreitung\n", {{"k", "Zeitüberschreitung"}}},
      {"duplicate keeps later, first position", "a=1\nb=2\na=3\na=\n", {{"a", ""}, {"b", "2"}}},
      {"crlf and cr", "a=1\r\nb=2\rc=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"comment lines do not continue", "# x \\\nk=v\n", {{"k", "v"}}},
      {"template text", "k={{ .p1 }} = {{.p2}}\n", {{"k", "{{ .p1 }} = {{.p2}}"}}},
  };
  for (const auto& c : cases) {
    auto got = ParseProperties(c.text);
    // Ends the test at the first row that fails to read, since the next line needs a result.
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(PropertiesTest, BadUnicodeEscape) {
  // "G" is no hex digit, and the bad entry is on the second line, counted from 1. The next text
  // ends after two of the four digits.
  EXPECT_EQ(ParseProperties("a=1\nk=\\u12G4\n").error().text(), "properties: line 2: invalid unicode literal");
  EXPECT_FALSE(ParseProperties("k=\\u12"));
}

// The kept corpus of the catalog fuzz target, replayed: every input reads or
// fails cleanly.
TEST(CatalogFuzzCorpus, Replays) {
  auto files = ztest::CorpusFiles("common/translate/fuzz/corpus/common_translate_catalog_fuzz");
  // Without this a missing corpus would pass, as the loop would have nothing to run.
  EXPECT_FALSE(files.empty());
  for (const auto& [path, bytes] : files) {
    SCOPED_TRACE(path);
    fuzz::CatalogOne(bytes);
  }
}

}  // namespace
}  // namespace translate
