/*
 * Checks the value type's kind names, text forms, conversions, formatted printing, key equality
 * and hashing, and the boxing of arithmetic results. Many of the tests walk a table of inputs and
 * wanted results, and stream the input or its text into the message so that a failing row can be
 * told from its neighbours. Tests that need strs, lists or procs make a Heap of their own first
 * and build the values from it, so no state passes from one test to the next.
 */
#include "oa/value/oaval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "common/core/text.h"
#include "oa/value/oalist.h"
#include "oa/value/oavalue_testenv.h"
#include "oa/value/oalloc.h"

namespace oa {
namespace {

using valuetest::kInf;

TEST(Values, TypeNamesInKindOrder) {
  const std::vector<std::string_view> names(lValueNames.begin(), lValueNames.end());
  EXPECT_EQ(names, (std::vector<std::string_view>{"nil", "bool", "num", "str", "proc", "data", "thread", "list",
                                                    "chan"}));
  // A kind's name is not always the prefix of its values' text: these two print as "userdata: 0x"
  // and "channel: 0x" further down.
  EXPECT_EQ(String(LValueType::kUserData), "data");
  EXPECT_EQ(String(LValueType::kChannel), "chan");
}

TEST(Values, NumberTextForms) {
  // The ends of the 64-bit range differ: -2^63 fits an int64 and prints in full, while 2^63 does
  // not and takes the exponent form. Minus zero loses its sign.
  const struct {
    double x;
    const char* want;
  } cases[] = {
      {3, "3"},
      {-7, "-7"},
      {-0.0, "0"},
      {1e15, "1000000000000000"},
      {2.5, "2.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {123456.5, "123456.5"},
      {1234567.5, "1.2345675e+06"},
      {9223372036854775808.0, "9.223372036854776e+18"},
      {-9223372036854775808.0, "-9223372036854775808"},
      {1e100, "1e+100"},
      {1e21, "1e+21"},
      {5e-324, "5e-324"},
      {1.0 / 3, "0.3333333333333333"},
      {std::nan(""), "NaN"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LNumberString(c.x), c.want) << c.want;
    EXPECT_EQ(LValue::Number(c.x).String(), c.want) << c.want;
  }
}

TEST(Values, IntegerConversionTruncatesOrGivesTheSmallestInteger) {
  // 9223372036854774784 is 2^63 - 1024, the largest double below 2^63, so it is the last that
  // converts exactly. INT64_MIN is also the true result for -2^63, so a caller cannot take it
  // alone as a sign of failure.
  const struct {
    double x;
    std::int64_t want;
  } cases[] = {
      {7.9, 7},
      {-7.9, -7},
      {-0.0, 0},
      {9223372036854774784.0, 9223372036854774784},
      {9223372036854775808.0, INT64_MIN},
      {-9223372036854775808.0, INT64_MIN},
      {std::nan(""), INT64_MIN},
      {kInf, INT64_MIN},
      {-kInf, INT64_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(LNumberToInt(c.x), c.want) << c.x;
}

TEST(Values, TextFormsOfEveryKind) {
  Heap heap;
  LOAList* a = LOAList::NewOAList(heap);
  LOAList* b = LOAList::NewOAList(heap);
  const LValue la(a), lb(b);
  EXPECT_EQ(LNil.String(), "nil");
  EXPECT_EQ(LTrue.String(), "true");
  EXPECT_EQ(LFalse.String(), "false");
  // The length is given so that the zero byte inside is kept; a plain C string would end after the
  // "a".
  EXPECT_EQ(LStringValue(heap, std::string("a\0b", 3)).String(), std::string("a\0b", 3));

  const std::string ta = la.String();
  // Asserted, not just expected, because the next checks index from 8, the length of "list: 0x":
  // lowercase hex digits follow, without zero padding.
  ASSERT_EQ(ta.rfind("list: 0x", 0), 0u) << ta;
  EXPECT_EQ(ta.find_first_not_of("0123456789abcdef", 8), std::string::npos) << ta;
  EXPECT_NE(ta[8], '0') << ta;
  EXPECT_EQ(LValue(a).String(), ta);
  EXPECT_NE(lb.String(), ta);

  // The other reference kinds share the form with their own prefixes.
  const struct {
    LValueType type;
    const char* prefix;
  } refs[] = {{LValueType::kProc, "proc: 0x"},
              {LValueType::kUserData, "userdata: 0x"},
              {LValueType::kThread, "thread: 0x"},
              {LValueType::kChannel, "channel: 0x"}};
  for (const auto& r : refs) {
    // The same list is tagged as each kind in turn, so the address must not change; substr(6)
    // drops "list: " from ta and leaves "0x" and the digits.
    const std::string text = LValue::Ref(r.type, a).String();
    EXPECT_EQ(text.rfind(r.prefix, 0), 0u) << text;
    EXPECT_EQ(text.substr(text.find("0x")), ta.substr(6));
  }
}

// A proc kind as the machine will define one.
class FakeProc final : public GcObject {
 public:
  static constexpr LValueType kType = LValueType::kProc;
  // There are no fields, so there is nothing to mark.
  void Trace(GcMarker&) const override {}
};

TEST(Values, FastTestsAndConversions) {
  Heap heap;
  const LValue s12 = LStringValue(heap, "12");
  const LValue list(LOAList::NewOAList(heap));
  // The assert forms test the kind and never convert: the str "12" is no number here, though
  // LVAsNumber below reads it as 12. On a mismatch the pair holds a zero or empty value and false.
  EXPECT_EQ(LValue::Number(2.5).assertFloat64(), std::make_pair(2.5, true));
  EXPECT_EQ(s12.assertFloat64(), std::make_pair(0.0, false));
  EXPECT_EQ(s12.assertString(), std::make_pair(std::string_view("12"), true));
  EXPECT_EQ(LValue::Number(12).assertString(), std::make_pair(std::string_view(), false));
  FakeProc* proc = heap.New<FakeProc>();
  EXPECT_EQ(LValue(proc).assertProc<FakeProc>(), proc);
  EXPECT_EQ(list.assertProc<FakeProc>(), nullptr);
  EXPECT_EQ(s12.assertProc<FakeProc>(), nullptr);

  // can_conv speaks of text only: "abc" has it set and still gives 0 as a number. Surrounding
  // spaces are ignored and "0x10" reads as 16, but "ab" without the prefix is not taken as hex.
  const struct {
    LValue v;
    const char* as_string;
    bool can_conv;
    double as_number;
  } cases[] = {
      {LTrue, "", false, 0},
      {LNil, "", false, 0},
      {LValue::Number(12), "12", true, 12},
      {LValue::Number(0.5), "0.5", true, 0.5},
      {LStringValue(heap, "ab"), "ab", true, 0},
      {s12, "12", true, 12},
      {LStringValue(heap, " 12 "), " 12 ", true, 12},
      {LStringValue(heap, "0x10"), "0x10", true, 16},
      {LStringValue(heap, "abc"), "abc", true, 0},
      {list, "", false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LVAsString(c.v), c.as_string) << c.v.String();
    EXPECT_EQ(LVCanConvToString(c.v), c.can_conv) << c.v.String();
    EXPECT_EQ(LVAsNumber(c.v), c.as_number) << c.v.String();
  }
  // Of these, just nil and false count as false; 0 and the empty str are true, unlike in C++.
  EXPECT_FALSE(LVAsBool(LNil));
  EXPECT_FALSE(LVAsBool(LFalse));
  EXPECT_TRUE(LVAsBool(LValue::Number(0)));
  EXPECT_TRUE(LVAsBool(LStringValue(heap, "")));
}

TEST(Values, FormattedOutput) {
  Heap heap;
  auto str = [&](std::string_view s) { return LStringValue(heap, s); };
  auto num = [](double x) { return LValue::Number(x); };
  const LValue list(LOAList::NewOAList(heap));
  // A str under %d is read as a number and then truncated, so "4.7" gives 4; text that does not
  // read keeps the width, so "abc" under %5d gets two spaces in front. %5.2s cuts "abc" to "ab"
  // before padding it to five.
  const struct {
    const char* format;
    LValue v;
    std::string want;
  } cases[] = {
      // Numbers: the verb picks the float, the integer or the text form.
      {"%i", num(7.9), "7"},
      {"%d", num(-7.9), "-7"},
      {"%x", num(255.9), "ff"},
      {"%X", num(255), "FF"},
      {"%o", num(8), "10"},
      {"%b", num(5), "101"},
      {"%c", num(65), "A"},
      {"%U", num(0x263A), "U+263A"},
      {"%s", num(2.5), "2.5"},
      {"%q", num(2.5), "\"2.5\""},
      {"%v", num(3), "3"},
      {"%v", num(0.5), "0.5"},
      {"%v", num(1e21), "1e+21"},
      {"%5.1f", num(2), "  2.0"},
      {"%e", num(1234.5678), "1.234568e+03"},
      {"%.3g", num(1234), "1.23e+03"},
      {"%+d", num(5), "+5"},
      {"%05d", num(-42), "-0042"},
      {"%-5d|", num(42), "42   |"},
      {"%d", num(std::nan("")), "-9223372036854775808"},
      {"%x", num(-1), "-1"},
      {"%10s|", num(1e-5), "     1e-05|"},
      // Strings: d and i read a number, else print the text.
      {"%d", str("42"), "42"},
      {"%d", str("4.7"), "4"},
      {"%i", str(" 0x1F "), "31"},
      {"%d", str("abc"), "abc"},
      {"%5d", str("abc"), "  abc"},
      {"%-4s|", str("ab"), "ab  |"},
      {"%q", str("a\"b"), R"("a\"b")"},
      {"%x", str("hi"), "6869"},
      {"%5.2s|", str("abc"), "   ab|"},
      // Other kinds print their text form.
      {"%v|", LNil, "nil|"},
      {"%s", LTrue, "true"},
      {"%d", LTrue, "%!d(string=true)"},
      {"%6v|", LFalse, " false|"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::Sprintf(c.format, c.v), c.want) << c.format;
  // A list's text holds its address, which differs between runs, so it is compared with String()
  // and not with a fixed text.
  EXPECT_EQ(core::Sprintf("%v", list), list.String());
  EXPECT_EQ(core::Sprintf("%s", list), list.String());
}

TEST(Values, KeyIdentity) {
  Heap heap;
  LOAList* t = LOAList::NewOAList(heap);
  // Two separate calls make the same text, so equality and hash must follow the bytes.
  const LValue a = LStringValue(heap, "key");
  const LValue b = LStringValue(heap, "key");
  const LValueKeyEq eq;
  const LValueHash hash;
  EXPECT_TRUE(eq(a, b));
  EXPECT_EQ(hash(a), hash(b));
  // Zero and minus zero compare equal though their bits differ as doubles. Equal keys must hash
  // alike, or a lookup could miss its entry.
  EXPECT_TRUE(eq(LValue::Number(0), LValue::Number(-0.0)));
  EXPECT_EQ(hash(LValue::Number(0)), hash(LValue::Number(-0.0)));
  EXPECT_FALSE(eq(LValue::Number(std::nan("")), LValue::Number(std::nan(""))));
  EXPECT_FALSE(eq(LValue::Number(1), LTrue));
  EXPECT_FALSE(eq(a, LValue::Number(0)));
  EXPECT_TRUE(eq(LValue(t), LValue(t)));
  EXPECT_FALSE(eq(LValue(t), LValue(LOAList::NewOAList(heap))));
  // The kind is part of the identity: one address under two tags makes two keys.
  EXPECT_FALSE(eq(LValue(t), LValue::Ref(LValueType::kUserData, t)));
  EXPECT_TRUE(eq(LNil, LNil));
}

// A short text's hash from a word that holds its bytes is its bytes' hash,
// whatever lies in the word above them.
TEST(Values, ShortTextsHashAlikeFromTheirWord) {
  // The literal is split because a hex escape takes in all hex digits after it, and a, b and c are
  // such digits.
  const std::string text =
      "\x01\xfe"
      "abc\x00\x7f\x80";
  for (std::size_t n = 0; n < 8; ++n) {
    for (const std::uint64_t above : {std::uint64_t{0}, ~std::uint64_t{0}, std::uint64_t{0x8070605040302010}}) {
      // For n = 3 the pattern moves up 24 bits and the copy fills the three bytes below it. n
      // stops at 7, as shifting a 64-bit word by 64 is undefined.
      std::uint64_t word = above << (8 * n);
      std::memcpy(&word, text.data(), n);  // the low bytes, in memory order
      EXPECT_EQ(HashShortWord(word, n), HashBytes(std::string_view(text.data(), n))) << n << " " << above;
    }
  }
}

TEST(NumberBoxing, ResultsCostNoAllocation) {
  Heap heap;
  // Half steps give whole and fractional numbers in turn: 0, 0.5, 1, 1.5.
  for (int i = 0; i < 1000000; ++i) (void)LNumber2I(i * 0.5);
  EXPECT_EQ(heap.Objects(), 0u);
  EXPECT_EQ(heap.Bytes(), 0u);
}

TEST(NumberBoxing, NegativeZeroBecomesPositive) {
  // Dividing shows the sign that == hides: 1 / -0.0 would be -Inf. Unary minus on 0 makes such a
  // zero and passes it through LNumber2I.
  EXPECT_EQ(1 / LNumber2I(-0.0).num(), kInf);
  EXPECT_EQ(1 / LNumber2I(0.0).num(), kInf);
  EXPECT_TRUE(std::isnan(LNumber2I(std::nan("")).num()));
  EXPECT_EQ(LNumber2I(5.5).num(), 5.5);
  EXPECT_EQ(LNumber2I(-1).num(), -1);
  EXPECT_EQ(LNumber2I(127).Type(), LValueType::kNumber);
}

}  // namespace
}  // namespace oa
