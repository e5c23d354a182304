/*
 * Checks the scanner from the outside by running short scripts through it and comparing readable
 * text. ScanAll collects tokens, newline flags and the first error, and Render turns a result into
 * one line, so most cases are pairs of input and expected output in a table. Separate tests cover
 * positions, the flag at "(", and error texts. TrickleReader supplies one byte per read and can
 * end in a failure, which exercises lookahead across refills and the reporting of read errors.
 */
#include "oa/oap/scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace oa::oap {
namespace {

using namespace std::string_view_literals;

struct Scanned {
  std::vector<Token> tokens;  // without the end token
  // Entry i belongs to tokens[i]. Since Scan writes the flag only at "(", entries for other tokens
  // repeat the last value.
  std::vector<bool> pnewline;  // the flag after each token
  std::optional<Error> error;
};

// Stops at the first error or at the end token, neither of which is added to the tokens. Those
// scanned before an error are kept.
Scanned ScanAll(std::string_view text) {
  core::TextSource in{std::string(text)};
  core::BufReader buf(in);
  Scanner sc(buf, "t");
  Scanned out;
  bool flag = false;
  for (;;) {
    // A fresh token is used on each pass because the previous one has been moved into the result.
    Token tok;
    if (auto err = sc.Scan(tok, flag)) {
      out.error = std::move(err);
      return out;
    }
    if (tok.Type == kEndOfInput) return out;
    out.tokens.push_back(std::move(tok));
    out.pnewline.push_back(flag);
  }
}

// "Name:Str" for each token, separated by blanks.
std::string Render(const Scanned& s) {
  // A token without text ends in its colon, so the field dot shows as ".:". An error is appended
  // after the tokens, which makes an unexpected one visible in a failed comparison.
  std::string out;
  for (const Token& t : s.tokens) {
    if (!out.empty()) out += ' ';
    out += t.Name + ":" + t.Str;
  }
  if (s.error) out += " ERROR " + s.error->Text();
  return out;
}

TEST(Scanner, Tokens) {
  struct Case {
    // Cases whose text holds a zero byte use the sv suffix: a plain literal converted to a
    // string_view would stop at that byte.
    std::string_view in, want;
  } cases[] = {
      {"a||b", "TIdent:a T2Comma:.. TIdent:b"},
      {"a|b", "TIdent:a .: TIdent:b"},
      {"a.b ... ..", "TIdent:a .: TIdent:b T3Comma:... T2Comma:.."},
      {"1..2", "TNumber:1. TNumber:.2"},
      {"1 .. 2", "TNumber:1 T2Comma:.. TNumber:2"},
      {".5.3", "TNumber:.5.3"},
      {"1.2.3", "TNumber:1.2 TNumber:.3"},
      {"f(1e)", "TIdent:f (:( TNumber:1e)"},
      {"x = 1e", "TIdent:x =:= TNumber:1e"},
      {"1e+5 1E-x 2e5e 3e\n4", "TNumber:1e+5 TNumber:1E-x TNumber:2e5 TIdent:e TNumber:3e\n4"},
      {"012 0012 0 0.5 0e3 5.", "TNumber:12 TNumber:012 TNumber:0 TNumber:0.5 TNumber:0e3 TNumber:5."},
      {"0x1F 0X1f 0xfg 0x1.5", "TNumber:0x1F TNumber:0X1f TNumber:0xf TIdent:g TNumber:0x1 TNumber:.5"},
      {"and break do else elseif end false for func proc if in dcl nil not or return repeat then true until while",
       "TAnd:and TBreak:break TDo:do TElse:else TElseIf:elseif TEnd:end TFalse:false TFor:for TProc:func "
       "TProc:proc TIf:if TIn:in TLocal:dcl TNil:nil TNot:not TOr:or TReturn:return TRepeat:repeat TThen:then "
       "TTrue:true TUntil:until TWhile:while"},
      {"local function ands _x x1 End", "TIdent:local TIdent:function TIdent:ands TIdent:_x TIdent:x1 TIdent:End"},
      {"== != <= >= = < > / # % ( ) * + , - : ; [ ] ^ { }",
       "TEqeq:== TNeq:!= TLte:<= TGte:>= =:= <:< >:> /:/ #:# %:% (:( ):) *:* +:+ ,:, -:- ::: ;:; [:[ ]:] ^:^ "
       "{:{ }:}"},
      {"x = 5 -- 3", "TIdent:x =:= TNumber:5 -:- -:- TNumber:3"},
      // Strings: escapes, the other quote, line continuation, raw strings.
      {R"("a\tb" 'say "hi"' "it's")", "TString:a\tb TString:say \"hi\" TString:it's"},
      {R"("\a\b\f\n\r\t\v\\\"\'")", "TString:\a\b\f\n\r\t\v\\\"'"},
      {R"("\65\066\0653" "\999")", "TString:ABA3 TString:\xe7"},
      {"\"\\256\"", "TString:\0"sv},
      {"\"a\\\r\nb\"", "TString:a\nb"},
      {"`a\\n\r\nb\rc`", "TString:a\\n\nb\nc"},
      // Comments.
      {"x = 1 #! note\ny", "TIdent:x =:= TNumber:1 TIdent:y"},
      {"x = #t", "TIdent:x =:= #:# TIdent:t"},
      {"a /* b\n c */ d // e", "TIdent:a TIdent:d"},
      {"a /* never closed", "TIdent:a"},
      {"a #! last line without a break", "TIdent:a"},
      {"\"// not\" '/* a comment */'", "TString:// not TString:/* a comment */"},
  };
  // The input is printed on a mismatch, because all cases share this one assertion.
  for (const Case& c : cases) EXPECT_EQ(Render(ScanAll(c.in)), c.want) << c.in;
}

TEST(Scanner, LinesAndColumns) {
  struct Case {
    std::string_view in, want;  // line:column of every token
  } cases[] = {
      {"ab cd\tef", "1:1 1:4 1:7"},
      {"a\nb\rc\r\nd\n\re", "1:1 2:1 3:1 4:1 5:1"},
      {"a\r\rb\n\nc", "1:1 3:1 5:1"},
      {"a /* x\ny */ b", "1:1 2:6"},
      {"'x\\\ny' z", "1:1 2:4"},
  };
  for (const Case& c : cases) {
    std::string got;
    for (const Token& t : ScanAll(c.in).tokens) {
      if (!got.empty()) got += ' ';
      got += std::to_string(t.Pos.Line) + ":" + std::to_string(t.Pos.Column);
    }
    EXPECT_EQ(got, c.want) << c.in;
  }
  // The end token, and every read after it, stands at line -1, column 0.
  core::TextSource in{std::string("x\n")};
  // This part drives the scanner directly, since ScanAll drops the end token and its position.
  core::BufReader buf(in);
  Scanner sc(buf, "t");
  Token tok;
  bool flag = false;
  // The first call yields x and the second the end token; ASSERT_FALSE here means that no error
  // came back.
  ASSERT_FALSE(sc.Scan(tok, flag));
  ASSERT_FALSE(sc.Scan(tok, flag));
  EXPECT_EQ(tok.Type, kEndOfInput);
  EXPECT_EQ(tok.Str, "");
  EXPECT_EQ(tok.Pos.Line, -1);
  EXPECT_EQ(tok.Pos.Column, 0);
  // Reading past the end is repeatable and must not move the position away from the end mark.
  EXPECT_EQ(sc.Next(), -1);
  EXPECT_EQ(sc.Pos.Line, -1);
}

// The flag at each "(" says whether a line break stood directly before it.
TEST(Scanner, NewlineBeforeParen) {
  struct Case {
    std::string_view in;
    bool want;
  } cases[] = {
      {"f(x)", false},
      {"f (x)", false},
      {"f\n(x)", true},
      {"f \t\n \r\n\t(x)", true},
      {"f // note\n(x)", false},
      {"f\n/* note */(x)", false},
  };
  // In each case "(" has to be the second token, so the flag is read at index 1. The size is
  // asserted first because indexing a shorter vector would be undefined. The last two cases show
  // that a comment between the break and the "(" clears the flag.
  for (const Case& c : cases) {
    Scanned s = ScanAll(c.in);
    ASSERT_GE(s.tokens.size(), 2u) << c.in;
    ASSERT_EQ(s.tokens[1].Str, "(") << c.in;
    EXPECT_EQ(s.pnewline[1], c.want) << c.in;
  }
}

TEST(Scanner, LexicalErrors) {
  // The expected positions are those of the last byte consumed, not of the token's start: in "x =
  // 0x" the number begins at column 5 but the error stands at 6, on the x. For a string broken by
  // a line end, that is column 0 of the next line.
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"x = 0x", "t (1,6) '0x'? - illegal hexadecimal number\n"},
      {"x = 0X;", "t (1,6) '0X'? - illegal hexadecimal number\n"},
      {R"('abc\q')", "t (1,6) 'abc\\q'? - Escape sequence not correct\n"},
      {"'ab\\", "t End input - Escape sequence not correct\n"},
      {"\n\nx = 'ab\ncd'", "t (4,0) 'ab'? - truncated string\n"},
      {"x = \"ab\r\n", "t (2,0) 'ab'? - truncated string\n"},
      {"x = \"ab", "t End input - truncated string\n"},
      {"x = `ab\ncd", "t End input - multi-line string truncted\n"},
      {"~=", "t (1,1) '~'? - Symbol is not valid\n"},
      {"a & b", "t (1,3) '&'? - Symbol is not valid\n"},
      {"x\n  ?", "t (2,3) '?'? - Symbol is not valid\n"},
      {"a\fb", "t (1,2) '\f'? - Symbol is not valid\n"},
      {"a\x80", "t (1,2) '\x80'? - Symbol is not valid\n"},
      {"a\0"sv, "t (1,2) '\0'? - Symbol is not valid\n"sv},
      {"!x", "t (1,1) '!'? - '!' is not valid here\n"},
  };
  for (const Case& c : cases) {
    Scanned s = ScanAll(c.in);
    // The assertion has to stop the test here, since the next line dereferences the optional.
    ASSERT_TRUE(s.error) << c.in;
    EXPECT_EQ(s.error->Text(), c.want) << c.in;
  }
}

// A reader that hands out one byte per read, then fails or ends.
class TrickleReader final : public Reader {
 public:
  // Only a view is kept, so the text must outlive the reader; the tests pass string literals.
  TrickleReader(std::string_view text, bool fail) : text_(text), fail_(fail) {}
  // The requested size is ignored, so buf must have room for at least one byte. Once the text is
  // used up, each further call gives the same failure or end.
  core::Result<std::size_t> Read(char* buf, std::size_t) override {
    if (text_.empty()) {
      if (fail_) return core::Error::New("read t: input/output error");
      return std::size_t{0};
    }
    buf[0] = text_[0];
    text_.remove_prefix(1);
    return std::size_t{1};
  }

 private:
  std::string_view text_;
  bool fail_;
};

TEST(Scanner, ReadsAcrossBufferRefills) {
  // The bytes of "\r\n" and "\n\r" arrive in separate reads, so the lookahead in Newline has to
  // fetch the second half of each pair. If it missed one, b and c would be reported on later lines
  // than 2 and 3.
  TrickleReader in("a\r\nb\n\rc", false);
  core::BufReader buf(in, 1);
  Scanner sc(buf, "t");
  Token tok;
  bool flag = false;
  std::string got;
  while (!sc.Scan(tok, flag) && tok.Type != kEndOfInput) got += tok.Str + "@" + std::to_string(tok.Pos.Line) + " ";
  EXPECT_EQ(got, "a@1 b@2 c@3 ");
}

// A failing read ends the scan with the failure where it struck, never as
// a quiet end of input (inside a comment that would cut the script short).
TEST(Scanner, ReadFailureIsAnError) {
  // The three texts place the failure after an ordinary token, inside an open comment and inside
  // an open string.
  for (std::string_view text : {"x = 1\ny", "x = 1 /* comment", "x = 'str"}) {
    TrickleReader in(text, true);
    core::BufReader buf(in);
    Scanner sc(buf, "t");
    Token tok;
    bool flag = false;
    std::optional<Error> err;
    // The loop also leaves on an end token, in which case err is empty and the assertion below
    // fails.
    while (!(err = sc.Scan(tok, flag)) && tok.Type != kEndOfInput) {
    }
    ASSERT_TRUE(err) << text;
    // For the open string this also proves that the read failure replaces the truncated string
    // error.
    EXPECT_EQ(err->Message, "read t: input/output error") << text;
    // Line -1 would make Text report the end of input and hide where the read failed.
    EXPECT_NE(err->Pos.Line, -1) << text;
  }
}

}  // namespace
}  // namespace oa::oap
