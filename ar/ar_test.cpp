/*
 * Checks the argument parser through its two results, the option map and the word list, and
 * through its error texts. mapText and listText flatten both results into strings, so that a table
 * row can state input and outcome side by side. Further tests reuse one parser object for two
 * parses and call trimq directly.
 */
#include "ar/ar.h"

#include <gtest/gtest.h>

#include <string>

namespace ar {
namespace {

// The map as "k=v" pairs in key order, joined by "|".
std::string mapText(const TArgs& a) {
  std::string s;
  // std::map orders keys by bytes, so "#1" comes before "--" and digits before letters: "-x -1"
  // gives "1=true|x=true".
  for (const auto& [k, v] : a.GetMap()) {
    if (!s.empty()) s += "|";
    s += k + "=" + v;
  }
  return s;
}

std::string listText(const TArgs& a) {
  std::string s;
  for (const std::string& w : a.GetList()) {
    // An empty word shows only as its separator: "-n ''" gives "-n|".
    if (!s.empty()) s += "|";
    s += w;
  }
  return s;
}

TEST(ParseArg, TableOfCases) {
  struct Case {
    const char* text;
    const char* map;
    const char* list;
  };
  // Rows that look alike differ by token kind. "-x -1" makes 1 an option because an integer can be
  // a name, while "-x -1.5" yields a value. "x.type" splits since a reserved word starts a new
  // value, though "file.txt" stays whole. "-\nn 5" reads on past the break because "-" does not
  // end a statement, but "-n\n5" stops after the name.
  const Case cases[] = {
      // Options and their values.
      {"-n 5", "n=5", "-n|5"},
      {"-n=5", "n=5", "-n|5"},
      {"-n = 5", "n=5", "-n|5"},
      {"-n 'x y'", "n=x y", "-n|x y"},
      {"-n \"x y\"", "n=x y", "-n|x y"},
      {"-n `raw`", "n=`raw`", "-n|`raw`"},
      {"--name value +p q", "name=value|p=q", "--name|value|+p|q"},
      {"-type x", "type=x", "-type|x"},
      {"-1 x", "1=x", "-1|x"},
      // Switches.
      {"-a -b", "a=true|b=true", "-a|-b"},
      {"-a !b", "a=true|b=false", "-a|!b"},
      {"!a", "a=false", "!a"},
      {"-a", "a=true", "-a"},
      {"-v --", "v=true", "-v"},
      // Positional values.
      {"a b c", "#1=a|#2=b|#3=c", "a|b|c"},
      {"5 6", "#1=5|#2=6", "5|6"},
      {"-x -1.5", "#1=-1.5|x=true", "-x|-1.5"},
      {"-x +2.5", "#1=+2.5|x=true", "-x|+2.5"},
      {"-x -1", "1=true|x=true", "-x|-1"},
      {"a -b", "#1=a|b=true", "a|-b"},
      {"a-b", "#1=a|b=true", "a|-b"},
      // Gluing.
      {"/usr/local", "#1=/usr/local", "/usr/local"},
      {"/ usr / local", "#1=/usr/local", "/usr/local"},
      {"-f file.txt", "f=file.txt", "-f|file.txt"},
      {"x.type", "#1=x.|#2=type", "x.|type"},
      {"a5", "#1=a5", "a5"},
      {"a 5", "#1=a5", "a5"},
      {"type 5", "#1=type5", "type5"},
      {"x='a b'", "#1=x='a b'", "x='a b'"},
      {"a:'b'", "#1=a:'b'", "a:'b'"},
      {"$x y", "#1=$x|#2=y", "$x|y"},
      {"'q' 'r'", "#1=q|#2=r", "q|r"},
      {"(a) [b]", "#1=(|#2=a|#3=)|#4=[|#5=b|#6=]", "(|a|)|[|b|]"},
      {"-n (", "n=(", "-n|("},
      {"-n ''", "n=", "-n|"},
      {"'", "#1='", "'"},
      {"x \"\"", "#1=x|#2=", "x|"},
      // The "-- " separator.
      {"x -- y z", "#1=x|--=y z", "x"},
      {"-- y z", "y=z", "--y|z"},
      {"x --  ", "#1=x|--= ", "x"},
      // The end of the parse.
      {"a\nb", "#1=a", "a"},
      {"a; b", "#1=a", "a"},
      {"a // note", "#1=a", "a"},
      {"-a /* note */\nb", "a=true", "-a"},
      {"-\nn 5", "n=5", "-n|5"},
      {"-n\n5", "n=true", "-n"},
      {"- 'x' y", "", ""},
      {"-(", "", ""},
      {"", "", ""},
      {"é_ü1 ñ", "#1=é_ü1|#2=ñ", "é_ü1|ñ"},
  };
  for (const Case& c : cases) {
    TArgs a;
    auto r = a.ParseArg(c.text);
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(mapText(a), c.map) << c.text;
    EXPECT_EQ(listText(a), c.list) << c.text;
  }
}

TEST(ParseArg, Failures) {
  // Positions are line and column counted from 1, and a missing name is reported where it should
  // have begun: "-a -" is four bytes long, so 1:5. In "x +\n" the break is skipped after "+",
  // giving 2:1. The doubled blank in the operator rows is the empty literal. A comment fails here
  // because it follows "=", after which no ";" is pending.
  const std::pair<const char*, const char*> cases[] = {
      {"-a -", "option name missing at position 1:5"},
      {"x +", "option name missing at position 1:4"},
      {"!", "option name missing at position 1:2"},
      {"- ", "option name missing at position 1:3"},
      {"x +\n", "option name missing at position 2:1"},
      {"a =\n-", "option name missing at position 2:2"},
      {"-- 1.5", "option name can not be float value at position 1:4"},
      {"x !2.5e3", "option name can not be float value at position 1:4"},
      {"a == b", "invalid option value  at position 1:3 token: =="},
      {"a <= b", "invalid option value  at position 1:3 token: <="},
      {"x && y", "invalid option value  at position 1:3 token: &&"},
      {"x += 1", "invalid option value  at position 1:3 token: +="},
      {"-x := 1", "invalid option value  at position 1:4 token: :="},
      {"a ...", "invalid option value  at position 1:3 token: ..."},
      {"a ++ b", "invalid option value  at position 1:3 token: ++"},
      {"x 3i", "invalid option value 3i at position 1:3 token: IMAG"},
      {"-n = /* c */", "invalid option value /* c */ at position 1:6 token: COMMENT"},
      {"-n = // c", "invalid option value // c at position 1:6 token: COMMENT"},
  };
  for (const auto& [text, want] : cases) {
    TArgs a;
    auto r = a.ParseArg(text);
    // Stops the test at once, since the next line needs an error to read.
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), want) << text;
  }
}

TEST(ParseArg, EachParseStartsAfresh) {
  TArgs a;
  // Leaves two numbered values behind, so z comes out as #1 below only if the counter is reset
  // too.
  ASSERT_TRUE(a.ParseArg("-a 1 b c"));
  ASSERT_TRUE(a.ParseArg("z"));
  EXPECT_EQ(mapText(a), "#1=z");
  EXPECT_EQ(listText(a), "z");
}

TEST(ParseArg, QuotesAreTrimmedFromBothEnds) {
  // Repeated quotes at the ends go together, as in "''a'". A quote inside stays, as does one of
  // the other kind at the end; back-quotes are not trimmed.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"'", "'"}, {"\"", "\""}, {"''", ""}, {"'a'", "a"}, {"''a'", "a"},
      {"\"a\"\"", "a"}, {"'a\"", "a\""}, {"`a`", "`a`"}, {"a'", "a'"}, {"'a'b'", "a'b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimq(in), want) << in;
}

}  // namespace
}  // namespace ar
