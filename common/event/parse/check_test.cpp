/*
 * Holds the quick check to core::CheckJson by running both on the same texts, and tests
 * PlainRunEnd on its own. The texts are chosen around the places where the quick code changes its
 * way of working: eight-byte words against single bytes, the nesting limit, and the 64-bit words
 * that record open brackets.
 */
#include "common/event/parse/check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/core/json.h"

namespace event::parse {
namespace {

// The quick check's verdict, error text and flag beside core::CheckJson's.
void ExpectSameAsCheckJson(const std::string& text) {
  bool quickFlag = false, slowFlag = false;
  core::Error quick = CheckText(text, quickFlag);
  core::Error slow = core::CheckJson(text, slowFlag);
  EXPECT_EQ(static_cast<bool>(quick), static_cast<bool>(slow)) << text;
  EXPECT_EQ(quick.text(), slow.text()) << text;
  // CheckText hands a text its quick walk refuses to core::CheckJson, flag included, so the flag
  // is compared for accepted texts.
  if (!slow) {
    EXPECT_EQ(quickFlag, slowFlag) << text;
  }
}

TEST(CheckText, AgreesWithCheckJson) {
  // The run of 301 digits is just over the 300 characters at which the quick walk raises the flag.
  // Texts holding a zero byte pass their length explicitly, or the string would end there.
  const std::vector<std::string> cases = {
      // accepted
      R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", " \t\r\n[ ] ", "{}", "[{},[],\"\"]", "0", "-0.5e-3",
      "1E+2", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\u00e9\\uD83D\\uDE00\"", "\"\\uDEAD\"",
      "\"plain text longer than eight bytes, and then some more\"", "\"\x7f\xc3\xa9\xff\"",
      "[-1,0,12345678901234567890123]", R"({"k":"v" , "k2" : [ 1 , 2 ] })", std::string(301, '1'),
      "\"12345678\\\"12345678\"",
      // refused
      "", "   ", "{", "[", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{1:2}", "[1 2]", "01", "-", "1.", "1e", "1e+",
      ".5", "+1", "tru", "nul", "falsey", "[1]]", "{\"a\":1}}", "\"open", "\"tab\there\"", "\"bad \\x\"",
      "\"\\u12g4\"", "\"\\u12\"", "\"ends in \\", std::string("\"\\\0\"", 4), std::string("\"a\0b\"", 5),
      "\"12345678\n12345678\"", "[}", "{]", "[1}", "{\"a\":1]", "1 2", "{\"a\"", "{\"a\":", "[\"a\":1]",
  };
  for (const std::string& text : cases) ExpectSameAsCheckJson(text);
}

// Each special byte at each place of the words a string is looked at in,
// with multi-byte and high bytes around it.
TEST(CheckText, SpecialBytesAtEveryPlace) {
  const std::string specials[] = {"\"", "\\n", "\\u0041", "\\q", "\n", std::string(1, '\0'), "\x1f"};
  for (const std::string& special : specials) {
    for (std::size_t at = 0; at < 20; ++at) {
      // With a one-byte special, 23 bytes follow the opening quote: two whole words, then seven
      // bytes taken singly. So place 3 is in the first word, 11 in the second and 18 in the tail.
      std::string inner = std::string(at, 'a') + special + "\xc3\xa9" + std::string(19 - at, '\x80');
      ExpectSameAsCheckJson("\"" + inner + "\"");
      ExpectSameAsCheckJson("[\"" + inner + "\",1]");
      ExpectSameAsCheckJson("{\"" + inner + "\":\"" + inner + "\"}");
    }
  }
}

TEST(PlainRunEnd, StopsAtTheFirstQuoteBackslashOrByteBeyondAscii) {
  for (char stop : {'"', '\\', '\x80', '\xff'}) {
    for (std::size_t at = 0; at < 20; ++at) {
      // More stopping bytes follow the first, so returning a later one would fail. Starting at 3
      // with the stop at 10 puts it last in its word.
      const std::string text = std::string(at, '<') + stop + "\"\\\xc3";
      for (std::size_t from = 0; from <= at; from += 3) {
        EXPECT_EQ(PlainRunEnd(text, from), at) << at << " " << from;
      }
    }
  }
  // Exactly four words of eight, so the byte loop has nothing left to do.
  EXPECT_EQ(PlainRunEnd("plain text of more than one word", 0), 32u);
  EXPECT_EQ(PlainRunEnd("", 0), 0u);
}

TEST(CheckText, NestingLimit) {
  for (int depth : {core::kMaxJsonDepth, core::kMaxJsonDepth + 1}) {
    ExpectSameAsCheckJson(std::string(depth, '[') + std::string(depth, ']'));
    std::string objects;
    for (int i = 0; i < depth; ++i) objects += "{\"k\":";
    ExpectSameAsCheckJson(objects + "1" + std::string(depth, '}'));
  }
  // Objects and arrays alternating across the 64-level words of the record.
  std::string mixed, close;
  for (int i = 0; i < 200; ++i) {
    mixed += i % 3 == 0 ? "{\"k\":" : "[";
    // Closers go in at the front, which leaves the innermost first.
    close.insert(close.begin(), i % 3 == 0 ? '}' : ']');
  }
  ExpectSameAsCheckJson(mixed + "0" + close);
  std::string swapped = close;
  // The innermost bracket is an array (199 % 3 is 1) and the outermost an object, so the swap puts
  // a brace where a square bracket is due.
  std::swap(swapped[0], swapped[swapped.size() - 1]);
  ExpectSameAsCheckJson(mixed + "0" + swapped);
}

}  // namespace
}  // namespace event::parse
