/*
 * Checks the text helpers of core against exact expected strings: number formatting, quoting, the
 * printf-like Sprintf with its flags and verbs, ASCII case folding, trimming and HTML escaping.
 * Many tests hold a table of inputs or finished results beside the wanted text, and a loop
 * compares row by row, so a new case is usually one more row. Rec and Celsius play program types
 * that take part in formatting through TextForm and Format, while Hex computes the expected text
 * of an address, which differs between runs. The tests share no state and need no order.
 */
#include "common/core/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/core/duration.h"

namespace core {
namespace {

// Precision -1 asks for the fewest digits that still identify the double, so 0.1 + 0.2 needs all
// 17 of them. In that mode 'g' turns to exponent form from 10^6 up and below 10^-4: 123456 and
// 0.0001 stay plain, 1e6 and 1.5e-5 do not. A given precision rounds an exact half to even, hence
// 2.5 with 'f' and 0 gives 2.
TEST(TextTest, FormatFloat) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double v;
    char fmt;
    int prec;
    const char* want;
  } cases[] = {
      {0, 'g', -1, "0"},
      {-0.0, 'g', -1, "-0"},
      {0.5, 'g', -1, "0.5"},
      {1e21, 'g', -1, "1e+21"},
      {1e20, 'g', -1, "1e+20"},
      {1e-7, 'g', -1, "1e-07"},
      {1.5e-5, 'g', -1, "1.5e-05"},
      {0.0001, 'g', -1, "0.0001"},
      {123456, 'g', -1, "123456"},
      {1e6, 'g', -1, "1e+06"},
      {1234567, 'g', -1, "1.234567e+06"},
      {100, 'g', -1, "100"},
      {9007199254740993.0, 'g', -1, "9.007199254740992e+15"},  // 2^53+1 reads as 2^53
      {9223372036854775807.0, 'g', -1, "9.223372036854776e+18"},
      {0.1 + 0.2, 'g', -1, "0.30000000000000004"},
      {5e-324, 'g', -1, "5e-324"},
      {1e100, 'g', -1, "1e+100"},
      {1e-10, 'G', -1, "1E-10"},
      {1234567, 'g', 3, "1.23e+06"},
      {0.0001234, 'g', 3, "0.000123"},
      {100, 'g', 3, "100"},
      {1, 'g', 3, "1"},
      {0, 'g', 3, "0"},
      {1234.5678, 'e', 2, "1.23e+03"},
      {0, 'e', -1, "0e+00"},
      {1e100, 'e', -1, "1e+100"},
      {2.5, 'f', 0, "2"},
      {3.14159, 'f', 2, "3.14"},
      {-0.0, 'f', 1, "-0.0"},
      {1e21, 'f', -1, "1000000000000000000000"},
      {nan, 'g', -1, "NaN"},
      {inf, 'f', 2, "+Inf"},
      {-inf, 'e', -1, "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.v, c.fmt, c.prec), c.want) << c.v << " " << c.fmt << " " << c.prec;
  }
  // The default text of a double has to agree with the 'g', -1 row for the same value.
  EXPECT_EQ(DefaultText(1e6), "1e+06");
}

// The JSON number kind decides the text: 1000000 is parsed as an integer and keeps its digits,
// while 1000000.0 is parsed as a double and becomes 1e+06. Object keys come out in byte order, so
// "A" precedes "a" whatever the input order.
TEST(TextTest, DefaultTextOfJson) {
  const struct {
    const char* json;
    const char* want;
  } cases[] = {
      {R"("a b")", "a b"},
      {"42", "42"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"1000000", "1000000"},
      {"1000000.0", "1e+06"},
      {"123456.0", "123456"},
      {"0.00001", "1e-05"},
      {"1.5", "1.5"},
      {"true", "true"},
      {"null", "<nil>"},
      {R"([1, "a", null, [2, []], {}])", "[1 a <nil> [2 []] map[]]"},
      {R"({"b": 1, "a": {"c": [0.5]}, "A": "x y"})", "map[A:x y a:map[c:[0.5]] b:1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultText(nlohmann::json::parse(c.json)), c.want) << c.json;
}

TEST(TextTest, Quote) {
  const struct {
    // A std::string and not a char pointer, so that a row can carry a NUL byte with an explicit
    // length.
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"h\u00e9llo \u263a \U0001F600", "\"h\u00e9llo \u263a \U0001F600\""},
      {"\xff", R"("\xff")"},
      {"ab\xc3", R"("ab\xc3")"},            // truncated sequence
      {"\xc0\x80", R"("\xc0\x80")"},        // overlong NUL
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\u0085\u00a0\u00ad", R"("\u0085\u00a0\u00ad")"},
      {"\u200b\u2028\ufeff\ue000", R"("\u200b\u2028\ufeff\ue000")"},
      {"\U0010FFFF", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
  // The ASCII variant escapes é and the emoji too, although both are printable and Quote leaves
  // them alone.
  EXPECT_EQ(QuoteASCII("\u00e9\U0001F600\t"), R"("\u00e9\U0001f600\t")");
}

// Takes part in formatting through TextForm: %v asks for the form without names, {1 x}, and %+v
// for the one with names, {A:1 B:x}. A verb that does not fit reports the type as "record".
struct Rec {
  int a;
  std::string b;
  std::string TextForm(bool withNames) const {
    return withNames ? "{A:" + std::to_string(a) + " B:" + b + "}" : "{" + std::to_string(a) + " " + b + "}";
  }
};

// The expected text of a pointer: 0x and lower-case hex digits without padding. Going through
// uintmax_t matches the j length modifier on each platform.
std::string Hex(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%jx", static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(p)));
  return buf;
}

// Each row calls Sprintf while the table is being built, so the whole table is formatted before
// the first comparison. The sign counts toward the width (%05d of -42 is -0042), but the 0x prefix
// does not (%#08x of 255 still has eight digits). An 8-bit integer prints as a number, not as a
// character, and a value of the wrong type is reported inside the text.
TEST(TextTest, Integers) {
  const std::pair<std::string, const char*> cases[] = {
      {Sprintf("%d", 5), "5"},
      {Sprintf("%5d|%-5d|", -42, 42), "  -42|42   |"},
      {Sprintf("%05d", -42), "-0042"},
      {Sprintf("%+d % d", 5, 5), "+5  5"},
      {Sprintf("%02d:%03d:%09d", 7, 7, 123), "07:007:000000123"},
      {Sprintf("%.4d|%0.4d|%6.4d", 7, 7, 7), "0007|0007|  0007"},
      {Sprintf("[%.0d]", 0), "[]"},
      {Sprintf("%x %X %#x %#08x", 255, 255, 255, 255), "ff FF 0xff 0x000000ff"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%o %#o %b %#b", 8, 8, 5, 5), "10 010 101 0b101"},
      {Sprintf("%c%c %q %U", 65, 0x263A, 65, 0x1F600), "A\u263a 'A' U+1F600"},
      {Sprintf("%d", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%d %v", std::uint8_t{200}, short{-3}), "200 -3"},
      {Sprintf("%d", 1.5), "%!d(float64=1.5)"},
      {Sprintf("%s", 7), "%!s(int=7)"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Width and precision count characters, not bytes: "%5s" of the two-byte é gets four blanks, and
// "%.2s" keeps three bytes of "héllo". Infinity is padded with blanks even under the 0 flag. A
// float uses the shortest digits for its own type, so 1.1f is 1.1 and does not show the digits
// gained by widening to double.
TEST(TextTest, TextsAndFloats) {
  const double inf = std::numeric_limits<double>::infinity();
  // A writable array has to print as text, like a string literal, and not as an address.
  char buf[] = "buf";
  const std::pair<std::string, const char*> cases[] = {
      {Sprintf("%s|%5s|%-5s|", "hi", std::string("hi"), std::string_view("hi")), "hi|   hi|hi   |"},
      {Sprintf("%.2s|%5s|", "h\u00e9llo", "\u00e9"), "h\u00e9|    \u00e9|"},
      {Sprintf("%q %+q", "a\nb", "\u00e9"), R"("a\nb" "\u00e9")"},
      {Sprintf("%#q %#q", "ab", "a`b"), "`ab` \"a`b\""},
      {Sprintf("%x|% x|%#X", "hi", "hi", "hi"), "6869|68 69|0X6869"},
      {Sprintf("  %-25s : %s", "Label", "v"), "  Label                     : v"},
      {Sprintf("%s %v", buf, static_cast<const char*>(nullptr)), "buf <nil>"},
      {Sprintf("%v %v %v %v %v", 0.5, 1e6, 123456.0, 1e21, 1e-7), "0.5 1e+06 123456 1e+21 1e-07"},
      {Sprintf("%f %.4f %5.2f|%5.1f", 3.14159, 1.0 / 3, 3.14159, 2.0), "3.141590 0.3333  3.14|  2.0"},
      {Sprintf("%.4fs", 0.25), "0.2500s"},
      {Sprintf("%e %g %.3g %G", 1234.5678, 1e-7, 1234.0, 1e-10), "1.234568e+03 1e-07 1.23e+03 1E-10"},
      {Sprintf("%+.1f %08.3f % .2f", 2.0, -3.14159, 1.0), "+2.0 -003.142  1.00"},
      {Sprintf("%v %v %5v|%05v", -0.0, std::nan(""), inf, -inf), "-0 NaN  +Inf| -Inf"},
      {Sprintf("%v %v", 1.1f, 16777217.0f), "1.1 1.6777216e+07"},
      {Sprintf("%v %t %d", true, false, true), "true false %!d(bool=true)"},
      {Sprintf("%s", "x"), "x"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Durations show as text under %v, %s and %q but as a nanosecond count under %d, so 1500ms is
// 1500000000. For lists and maps the verb and flags apply to each element, and a mismatch is
// reported per element: with %s only the numbers in the JSON list are marked.
TEST(TextTest, RuntimeValues) {
  const Error boom = Error::New("boom");
  // A default-constructed Error holds no error and prints just as nullptr does.
  const Error none;
  const Rec rec{1, "x"};
  const nlohmann::json list = nlohmann::json::parse(R"([1, "a", null, 2.5])");
  const nlohmann::json obj = nlohmann::json::parse(R"({"a": "x"})");
  const nlohmann::json five = 5;
  const std::pair<std::string, const char*> cases[] = {
      {Sprintf("%v %s %d %q", std::chrono::seconds(90), std::chrono::milliseconds(1500), std::chrono::milliseconds(1500),
               std::chrono::seconds(1)),
       "1m30s 1.5s 1500000000 \"1s\""},
      {Sprintf("%v|%s|%q|%d", boom, boom, boom, boom), "boom|boom|\"boom\"|%!d(error=boom)"},
      {Sprintf("%v|%s", none, none), "<nil>|%!s(<nil>)"},
      {Sprintf("%v|%s|%d", nullptr, nullptr, nullptr), "<nil>|%!s(<nil>)|%!d(<nil>)"},
      {Sprintf("%v %q", std::vector<std::string>{"a", "b"}, std::vector<std::string>{"a", "b"}),
       R"([a b] ["a" "b"])"},
      {Sprintf("%v %03d %v", std::vector<int>{}, std::vector<int>{1, 2}, std::vector<double>{0.5, 1e6}),
       "[] [001 002] [0.5 1e+06]"},
      {Sprintf("%v", std::vector<Duration>{std::chrono::seconds(1), std::chrono::milliseconds(2)}), "[1s 2ms]"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("%d", std::vector<std::string>{"a"}), "[%!d(string=a)]"},
      {Sprintf("%v|%d|%s|%q", list, five, obj, obj), "[1 a <nil> 2.5]|5|map[a:x]|map[\"a\":\"x\"]"},
      {Sprintf("%s", list), "[%!s(int64=1) a <nil> %!s(float64=2.5)]"},
      {Sprintf("%v|%+v|%+v|%d", rec, rec, &rec, rec), "{1 x}|{A:1 B:x}|&{A:1 B:x}|%!d(record={1 x})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Addresses are known only at run time, so the wanted strings are built with Hex here and not kept
// in a table.
TEST(TextTest, Pointers) {
  int x = 0;
  const Rec rec{1, "x"};
  EXPECT_EQ(Sprintf("%p", &x), Hex(&x));
  EXPECT_EQ(Sprintf("%v", &x), Hex(&x));
  EXPECT_EQ(Sprintf("%p", &rec), Hex(&rec));
  // Inside a list a record pointer is an address, not a dump.
  EXPECT_EQ(Sprintf("%v", std::vector<const Rec*>{&rec}), "[" + Hex(&rec) + "]");
  // The verb decides how null looks: %p writes it as an address, 0x0, while %v writes <nil>.
  EXPECT_EQ(Sprintf("%p|%v", static_cast<void*>(nullptr), static_cast<int*>(nullptr)), "0x0|<nil>");
  EXPECT_EQ(Sprintf("%v", static_cast<const Rec*>(nullptr)), "<nil>");
  EXPECT_EQ(Sprintf("%s", &x), "%!s(pointer=" + Hex(&x) + ")");
}

// A bad format neither throws nor stops the output; the mistake is written into the result. The
// width still applies inside the report, as in "%!d(string=   hi)". A directive with an oversized
// width takes no argument, which is why its 1 then shows up as EXTRA.
TEST(TextTest, FormatMistakes) {
  const std::pair<std::string, const char*> cases[] = {
      {Sprintf("%d", "hi"), "%!d(string=hi)"},
      {Sprintf("%5d", "hi"), "%!d(string=   hi)"},
      {Sprintf("%s"), "%!s(MISSING)"},
      {Sprintf("%d and %d", 1), "1 and %!d(MISSING)"},
      {Sprintf("x", "x"), "x%!(EXTRA string=x)"},
      {Sprintf("%d", 1, "x", 2), "1%!(EXTRA string=x, int=2)"},
      {Sprintf("%v", 1, std::vector<std::string>{"a"}), "1%!(EXTRA []string=[a])"},
      {Sprintf("100%"), "100%!(NOVERB)"},
      {Sprintf("%-"), "%!(NOVERB)"},
      {Sprintf("%%d %5% 100%%"), "%d % 100%"},
      {Sprintf("%z", 1), "%!z(int=1)"},
      {Sprintf("%\u00e9", 1), "%!\u00e9(int=1)"},
      {Sprintf("%99999999d", 1), "%!(NOVERB)%!(EXTRA int=1)"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// A precision or width of any size is written out in full: the digits of
// a double end, zeros follow, and nothing beyond the value is printed.
TEST(TextTest, LargePrecisionsAndWidths) {
  // The double nearest 0.1 has exactly 55 significant decimal digits, so asking for 60 yields
  // those 55 and no padding zeros.
  const std::string g60 = Sprintf("%.60g", 0.1);
  EXPECT_EQ(g60, "0.1000000000000000055511151231257827021181583404541015625");
  EXPECT_EQ(Sprintf("%.60v", 0.1), g60);
  EXPECT_EQ(Sprintf("%.59g", 1.0), "1");
  for (int prec : {58, 59, 63, 64, 65, 100, 767, 5000, 100000}) {
    const std::string g = SprintfArgs("%." + std::to_string(prec) + "g", std::vector<FmtArg>{FmtArg(1.0 / 3)});
    EXPECT_EQ(g.rfind("0.333333333333333314829616256247", 0), 0u) << prec;
    // One third starts right after the point, so prec significant digits take at most prec + 2
    // characters, counting "0.".
    EXPECT_LE(g.size(), static_cast<std::size_t>(prec) + 2) << prec;
    EXPECT_EQ(g.find_first_not_of("0123456789."), std::string::npos) << prec;
    const std::string f = SprintfArgs("%." + std::to_string(prec) + "f", std::vector<FmtArg>{FmtArg(-1e300)});
    // Minus sign, the 301 integer digits of 1e300, the point and prec decimals: for prec 58 that
    // is 361 characters.
    EXPECT_EQ(f.size(), 1 + 301 + 1 + static_cast<std::size_t>(prec)) << prec;
    const std::string d = SprintfArgs("%" + std::to_string(prec) + "." + std::to_string(prec) + "d",
                                      std::vector<FmtArg>{FmtArg(-7)});
    // The precision alone fills prec digits and the sign comes on top, so the text is one longer
    // than the width and gets no blanks.
    EXPECT_EQ(d.size(), static_cast<std::size_t>(prec) + 1) << prec;
  }
  EXPECT_EQ(Sprintf("%1000000.1v", 2.5).size(), 1000000u);
}

// A value that formats itself sees the directive and prints host values
// under it, with the same flags, width and precision.
struct Celsius {
  double deg;
  // Covers three paths: a converted value (21.5 becomes 21 for %d), literal text around a value
  // for %#v, and the verb passed on unchanged. In the last case an unfit verb is reported for the
  // inner float64, not for Celsius.
  void Format(FmtState& st, char32_t verb) const {
    if (verb == 'd') {
      st.Print(static_cast<std::int64_t>(deg), 'd');
    } else if (verb == 'v' && st.Flag('#')) {
      st.Write("C(");
      st.Print(deg, 'v');
      st.Write(")");
    } else {
      st.Print(deg, verb);
    }
  }
};

TEST(TextTest, SelfFormattingValues) {
  const Celsius c{21.5};
  const std::vector<Celsius> temps{{1}, {2.5}};
  const std::pair<std::string, const char*> cases[] = {
      {Sprintf("%v|%5.1f|%-6v|", c, c, c), "21.5| 21.5|21.5  |"},
      {Sprintf("%+05d|%x", c, c), "+0021|%!x(float64=21.5)"},
      {Sprintf("%#v", c), "C(21.5)"},
      {Sprintf("%v", temps), "[1 2.5]"},
      {Sprintf("%d", 1, c), "1%!(EXTRA value=21.5)"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);

  // Records what the formatter passes to Format. The flags are listed in the order - + # blank 0,
  // and -1 stands for a width or precision that was not given. Format is const, so the result
  // leaves through a pointer.
  struct Probe {
    std::string* seen;
    void Format(FmtState& st, char32_t verb) const {
      *seen = Sprintf("%c %t%t%t%t%t %v %v", static_cast<int>(verb), st.Flag('-'), st.Flag('+'), st.Flag('#'),
                      st.Flag(' '), st.Flag('0'), st.Width().value_or(-1), st.Precision().value_or(-1));
    }
  };
  // Overwritten by each Sprintf below, so a check has to follow directly after its own call.
  std::string seen;
  const Probe probe{&seen};
  (void)Sprintf("%+#-8.3q", probe);
  EXPECT_EQ(seen, "q truetruetruefalsefalse 8 3");
  (void)Sprintf("%+v", probe);
  EXPECT_EQ(seen, "v falsetruefalsefalsefalse -1 -1");
  (void)Sprintf("% 07x", probe);
  EXPECT_EQ(seen, "x falsefalsefalsetruetrue 7 -1");
}

TEST(TextTest, ArgumentListBuiltElsewhere) {
  const std::string name = "job";
  // The arguments are matched to the directives by position, just as in a direct Sprintf call.
  const std::vector<FmtArg> args{FmtArg(name), FmtArg(3), FmtArg(std::chrono::seconds(90))};
  EXPECT_EQ(SprintfArgs("%s ran %d times in %v", args), "job ran 3 times in 1m30s");
  EXPECT_EQ(TextOf(std::vector<int>{1, 2}), "[1 2]");
}

TEST(TextTest, ASCIIFoldingAndTrimming) {
  struct Fold {
    std::string_view a, b;
    bool equal;
  };
  const Fold folds[] = {
      {"Content-Type", "content-type", true},
      {"X-CONSUL-TOKEN", "x-Consul-Token", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"@[\\]^", "`{|}~", false},  // one bit apart from letters, not letters
      {"\xc3\x89", "\xc3\xa9", false},  // non-ASCII is compared as it is
  };
  for (const auto& f : folds) EXPECT_EQ(EqualFold(f.a, f.b), f.equal) << f.a << " ~ " << f.b;

  // Only A-Z and a-z may change. The neighbours @ [ ` { and the bytes of a UTF-8 letter have to
  // pass through untouched.
  EXPECT_EQ(ToLower("WARN Zz-09 @[`{ \xc3\x89"), "warn zz-09 @[`{ \xc3\x89");
  EXPECT_EQ(ToUpper("warn Zz-09 @[`{ \xc3\xa9"), "WARN ZZ-09 @[`{ \xc3\xa9");

  // Blanks are removed at both ends only; those between words stay.
  const std::pair<std::string_view, std::string_view> trims[] = {
      {" \t\n\v\f\r a b \r\n", "a b"},
      {"", ""},
      {" \t ", ""},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // no-break space is not ASCII space
  };
  for (const auto& [in, want] : trims) EXPECT_EQ(TrimSpace(in), want) << in;
}

}  // namespace
}  // namespace core

namespace core {
namespace {

TEST(TextTest, HtmlEscape) {
  EXPECT_EQ(HtmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&#34;e&#39;f");
  // Text that is already escaped is escaped again, so the function must be applied exactly once.
  EXPECT_EQ(HtmlEscape("&amp;"), "&amp;amp;");
  EXPECT_EQ(HtmlEscape(""), "");
}

}  // namespace
}  // namespace core
