/*
 * Checks the tokenizer by what its callers see. A helper drains a text through Next() and flattens
 * the tokens into one string, which a table of cases compares with the expected one, so kind,
 * text, order and inserted semicolons are checked together. Positions are not in that string and
 * get a test that calls Next() directly, as does the reserved word lookup.
 */
#include "ar/artoken.h"

#include <gtest/gtest.h>

#include <string>

namespace ar {
namespace {

// The tokens as "kind:text" (operators as their text), joined by blanks.
std::string tokens(std::string_view text) {
  Tokenizer tz(text);
  std::string s;
  // The bound turns a tokenizer that never reaches the end into a failed comparison instead of a
  // hang; a case must stay under 100 tokens to be seen whole.
  for (int n = 0; n < 100; ++n) {
    const Token t = tz.Next();
    if (t.kind == TokKind::EndOfInput) break;
    if (!s.empty()) s += " ";
    if (t.kind == TokKind::Operator) {
      // Written apart from the token's text, so that an inserted ";" cannot pass for one in the
      // source.
      s += t.automatic ? std::string("auto;") : t.text;
    } else {
      s += t.KindName() + ":" + t.text;
    }
  }
  return s;
}

TEST(Tokenizer, TableOfTokens) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"abc _x9 é", "IDENT:abc IDENT:_x9 IDENT:é auto;"},
      {"type typed", "type:type IDENT:typed auto;"},
      {"if", "if:if"},  // not one of the words that end a statement
      {"return", "return:return auto;"},
      {"0 07 089 0x1F 0X 12", "INT:0 INT:07 INT:089 INT:0x1F INT:0X INT:12 auto;"},
      {"1.5 .5 1. 1e3 1E+3 2.5e-1 1e", "FLOAT:1.5 FLOAT:.5 FLOAT:1. FLOAT:1e3 FLOAT:1E+3 FLOAT:2.5e-1 FLOAT:1e auto;"},
      {"3i 1.5i", "IMAG:3i IMAG:1.5i auto;"},
      {"1..2", "FLOAT:1. FLOAT:.2 auto;"},
      {"'a' '\\'' 'open", "CHAR:'a' CHAR:'\\'' CHAR:'open auto;"},
      {"\"a b\" \"x\\\"y\" \"open\nz", "STRING:\"a b\" STRING:\"x\\\"y\" STRING:\"open auto; IDENT:z auto;"},
      {"`a\nb`", "STRING:`a\nb` auto;"},
      {"`open", "STRING:`open auto;"},
      {"<<= &^ ... .. := -- - ==", "<<= &^ ... . . := -- - =="},
      {"-- -", "-- -"},
      {"( ) [ ] { }", "( ) [ ] { } auto;"},
      {"a // c\nb", "IDENT:a auto; COMMENT:// c IDENT:b auto;"},
      {"a /* c */ b", "IDENT:a COMMENT:/* c */ IDENT:b auto;"},
      {"a /* c\n */ b", "IDENT:a auto; COMMENT:/* c\n */ IDENT:b auto;"},
      {"= /* open", "= COMMENT:/* open"},
      {"$ # ? ~ \\", "ILLEGAL:$ ILLEGAL:# ILLEGAL:? ILLEGAL:~ ILLEGAL:\\"},
      {"a $", "IDENT:a ILLEGAL:$ auto;"},  // an illegal character keeps the rule of the token before it
      {"\xff", "ILLEGAL:\xEF\xBF\xBD"},
      {"\xC3", "ILLEGAL:\xEF\xBF\xBD"},
      {"a\r\n\tb", "IDENT:a auto; IDENT:b auto;"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(tokens(text), want) << text;
}

TEST(Tokenizer, PositionsAreLineAndByteColumn) {
  Tokenizer tz("ab =\n  é x");
  const char* want[] = {"1:1", "1:4", "2:3", "2:6", "2:7"};  // é is two bytes; the last is the inserted ";"
  for (const char* w : want) EXPECT_EQ(tz.Next().Position(), w);
  const Token end = tz.Next();
  EXPECT_EQ(end.kind, TokKind::EndOfInput);
  // The inserted ";" takes no bytes, so the end shares its position.
  EXPECT_EQ(end.Position(), "2:7");
}

TEST(Tokenizer, ReservedWords) {
  int n = 0;
  for (const char* w : {"break", "case", "chan", "const", "continue", "default", "defer", "else", "fallthrough",
                        "for", "func", "go", "goto", "if", "import", "interface", "map", "package", "range",
                        "return", "select", "struct", "switch", "type", "var"}) {
    EXPECT_TRUE(isReservedWord(w)) << w;
    ++n;
  }
  EXPECT_EQ(n, 25);
  EXPECT_FALSE(isReservedWord("proc"));
  EXPECT_FALSE(isReservedWord("Type"));
}

}  // namespace
}  // namespace ar
