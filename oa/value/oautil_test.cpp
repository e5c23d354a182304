/*
 * Checks the interpreter's shared helpers, largely by tables of inputs with expected results
 * walked in a loop. Rows for number parsing, digit words, time formats and comparison stand alone,
 * while the buffered-read tests pass one reader from row to row, so there the order of the rows is
 * part of the test. Small source chunks and 16-byte buffers make reads cross buffer edges, and a
 * source that fails on its second call shows what is kept on an error. The local-time test changes
 * TZ for the process, so it re-reads the zone afterwards.
 */
#include "oa/value/oautil.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/core/timefmt.h"
#include "oa/value/oalist.h"
#include "oa/value/oavalue_testenv.h"
#include "testing/test_support.h"

namespace oa {
namespace {

using valuetest::kInf;

// The rows follow the fallback from integer to decimal float. "0012" is valid octal and gives 10,
// but "09" is not, so it is read again as a decimal and gives 9. Hexadecimal has no such fallback,
// which is why 0x8000000000000000 gives nothing while 9223372036854775808 still gives a float.
// "2e-324" lies below half the smallest double and rounds to 0; "3e-324" lies above it and rounds
// up.
TEST(ParseNumber, OneRuleForEveryText) {
  const struct {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"0012", 10},
      {"09", 9},
      {"012.5", 12.5},
      {"0", 0},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"+7", 7},
      {"1e5", 100000},
      {"1E+5", 100000},
      {".5", 0.5},
      {"5.", 5},
      {" 42\n", 42},
      {" \t7 ", 7},
      {"9223372036854775807", 9223372036854775807.0},
      {"-9223372036854775808", -9223372036854775808.0},
      {"9223372036854775808", 9223372036854775808.0},  // past the integers: read as a decimal
      {"100000000000000000000", 1e20},
      {"0777777777777777777777", 9223372036854775807.0},     // 63 bits of octal
      {"07777777777777777777777", 7777777777777777777777.0},  // over-long octal: the decimal digits
      {"3e-324", 5e-324},
      {"2e-324", 0},
      {"1e-400", 0},
      {"-inf", -kInf},
      {"Infinity", kInf},
      {"+INF", kInf},
      {"0x", std::nullopt},
      {"0x8000000000000000", std::nullopt},  // hexadecimal out of range
      {"0x1p4", std::nullopt},
      {"0b1", std::nullopt},
      {"1_000", std::nullopt},
      {"1e", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1e400", std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"12\r", std::nullopt},
      {"\v1", std::nullopt},
      {"-nan", std::nullopt},
      {"0x10 1", std::nullopt},
  };
  // Comparing optionals makes a refused text differ from one that reads as 0.
  for (const auto& c : cases) EXPECT_EQ(parseNumber(c.text), c.want) << '"' << c.text << '"';

  // Not-a-number equals nothing, itself included, so it cannot be a table row. The 0 in value_or
  // makes a refused text fail here too.
  EXPECT_TRUE(std::isnan(parseNumber("NaN").value_or(0)));
  // -0 is an integer, -0.0 a float.
  EXPECT_FALSE(std::signbit(*parseNumber("-0")));
  // 0 and -0 compare equal, so only the sign bit can tell them apart. The next check shows that a
  // float too small for a double keeps its sign as it becomes zero.
  EXPECT_TRUE(std::signbit(*parseNumber("-0.0")));
  EXPECT_TRUE(std::signbit(*parseNumber("-1e-400")));
}

// Sizes above 15 round up to the next one the byte can hold. 31 and 32 both give 24, exponent bits
// 3 and mantissa bits 0, which stand for 8 * 2^2 = 32; 50 and 51 give 29, which stands for 13 * 4
// = 52.
TEST(SharedUtilities, FloatingPointByte) {
  const std::pair<int, int> cases[] = {{0, 0},   {7, 7},   {8, 8},   {15, 15}, {16, 16},  {17, 17},
                                       {31, 24}, {32, 24}, {50, 29}, {51, 29}, {100, 37}, {1000, 64}};
  for (const auto& [x, want] : cases) EXPECT_EQ(int2Fb(x), want) << x;
}

// Every value below 10^5 and those about each power of ten up to 10^8 - 1:
// the digits in memory order, zeros in front, and their count; and from
// the front, zero bytes after them.
TEST(SharedUtilities, EightDigits) {
  std::vector<std::uint32_t> values;
  for (std::uint32_t u = 0; u < 100000; ++u) values.push_back(u);
  // The last step takes p to 10^9, which still fits 32 bits, so the loop ends without wrapping.
  for (std::uint32_t p = 100000; p <= 100000000; p *= 10) {
    for (std::uint32_t d = 0; d < 3; ++d) values.insert(values.end(), {p - 1 - d, p + d});
  }
  // Two values with eight different digits would show any pair of digit lanes that had changed
  // places.
  values.push_back(12345678);
  values.push_back(87654321);
  for (const std::uint32_t u : values) {
    // The round for p = 10^8 also adds 10^8 and the two values after it, which are past the range
    // EightDigits accepts.
    if (u >= 100000000) continue;
    int count = 0;
    const std::uint64_t text = EightDigits(u, count);
    char bytes[8];
    // Copying the word out byte by byte gives the digits in memory order, the order in which a
    // caller would store them as text. For 42 the bytes are "00000042" and the count is 2.
    std::memcpy(bytes, &text, sizeof bytes);
    const std::string want = std::to_string(u);
    // ASSERT stops at the first bad value; EXPECT could report over a hundred thousand of them.
    ASSERT_EQ(count, static_cast<int>(want.size())) << u;
    ASSERT_EQ(std::string(bytes, 8), std::string(8 - want.size(), '0') + want) << u;
    int leading = 0;
    const std::uint64_t front = LeadingDigits(u, leading);
    std::memcpy(bytes, &front, sizeof bytes);
    ASSERT_EQ(leading, count) << u;
    // The explicit length of 8 keeps the zero bytes in the comparison: 42 must give "42" and six
    // of them.
    ASSERT_EQ(std::string(bytes, 8), want + std::string(8 - want.size(), '\0')) << u;
  }
}

TEST(SharedUtilities, FlagScanner) {
  // A user that upper-cases the byte after each flag and closes sequences.
  flagScanner closing('%', "<", ">", "x%ay%%z%b%");
  while (auto c = closing.Next()) {
    // The flag byte itself is returned with HasFlag already set. Without this skip it would be
    // taken for the byte after the flag and would close the sequence too early.
    if (closing.ChangeFlag) continue;
    if (closing.HasFlag) {
      closing.AppendChar(static_cast<char>(std::toupper(*c)));
      // Clearing the flag by hand means the scanner finds nothing open, so no ">" appears in the
      // result, and the "y" that follows is copied unchanged.
      closing.HasFlag = false;
    } else {
      closing.AppendChar(*c);
    }
  }
  EXPECT_EQ(closing.String(), "x<Ay%z<B%");

  // One that leaves sequences open: each new flag and the end close them.
  flagScanner open('%', "<", ">", "%ab%c");
  while (auto c = open.Next()) {
    if (!open.ChangeFlag) open.AppendChar(*c);
  }
  // The second flag first closes the open sequence with ">" and then adds its own "<"; the end of
  // the text closes that one.
  EXPECT_EQ(open.String(), "<ab><c>");
}

TEST(Strftime, EveryFlagInUTC) {
  const core::Time t = core::Time::FromDate(2018, 3, 5, 14, 7, 9, 0, core::Zone::UTC());  // a Monday
  const std::pair<const char*, const char*> cases[] = {
      {"%Y-%m-%d %H:%M:%S", "2018-03-05 14:07:09"},
      {"%a %A %b %B", "Mon Monday Mar March"},
      {"%c", "05 Mar 18 14:07 UTC"},
      {"%d|%F|%H|%I|%m|%M", "05|2018-03-05|14|02|03|07"},
      {"%p %P %S", "PM pm 09"},
      {"%x", "03/05/18"},
      {"%X", "14:07:09"},
      {"%y %Y", "18 2018"},
      {"%z %Z", "+0000 UTC"},
      {"%w", "1"},
      {"%%d", "%d"},
      {"100%", "100%"},
      {"%q", "%q"},
      {"%", "%"},
      {"", ""},
      {"%%%Y%%", "%2018%"},
  };
  // In "%%%Y%%" the pairs are taken from the left: "%%" prints "%", then "%Y" prints the year,
  // then the last pair prints "%".
  for (const auto& [format, want] : cases) EXPECT_EQ(strftime(t, format), want) << format;

  const core::Time sunday = core::Time::FromDate(2018, 3, 4, 0, 0, 0, 0, core::Zone::UTC());
  // Sunday is weekday 0, and midnight is hour 12 on the twelve-hour clock.
  EXPECT_EQ(strftime(sunday, "%w %a %I %p"), "0 Sun 12 AM");
  // A zone without an abbreviation shows its offset.
  const core::Time fixed = t.In(core::Zone::Fixed("", 5 * 3600 + 30 * 60));
  // 14:07 UTC plus 5:30 is 19:37.
  EXPECT_EQ(strftime(fixed, "%H:%M %Z %z|%c"), "19:37 +0530 +0530|05 Mar 18 19:37 +0530");
}

TEST(Strftime, LocalZoneAcrossDaylightSaving) {
  struct Row {
    std::int64_t unix;
    const char* want;
  };
  // Eastern time by a POSIX rule: no zone database is needed.
  const Row rows[] = {
      {1516017600, "2018-01-15 07:00:00 EST -0500 07AM"},
      {1531656000, "2018-07-15 08:00:00 EDT -0400 08AM"},
      {1520751599, "2018-03-11 01:59:59 EST -0500 01AM"},  // the last second before the change
      {1520751600, "2018-03-11 03:00:00 EDT -0400 03AM"},
      {1541311200, "2018-11-04 01:00:00 EST -0500 01AM"},  // the repeated hour, second time
  };
  {
    ztest::EnvGuard env;
    // The rule puts standard time five hours behind UTC, with daylight time from the second Sunday
    // of March to the first Sunday of November. The inner block ends the guard's life before the
    // final tzset, so that call reads TZ as the guard leaves it.
    env.Set("TZ", "EST5EDT,M3.2.0,M11.1.0");
    ::tzset();
    for (const Row& r : rows) {
      EXPECT_EQ(strftime(core::Time::FromUnix(r.unix), "%F %X %Z %z %I%p"), r.want) << r.unix;
    }
  }
  ::tzset();
}

// Ref tags a pointer with whatever kind it is given, so one list object can serve the channel,
// proc, userdata and thread rows. A proc is refused on its own, yet the plain list that holds one
// passes.
TEST(SharedUtilities, ChannelCrossing) {
  Heap heap;
  LOAList* plain = LOAList::NewOAList(heap);
  plain->Append(LValue::Ref(LValueType::kProc, plain));  // contents are not examined
  LOAList* with_meta = LOAList::NewOAList(heap);
  with_meta->SetMetalist(LValue(LOAList::NewOAList(heap)));
  const std::pair<LValue, bool> cases[] = {
      {LNil, true},
      {LFalse, true},
      {LValue::Number(1), true},
      {LStringValue(heap, "s"), true},
      {LValue::Ref(LValueType::kChannel, plain), true},
      {LValue(plain), true},
      {LValue(with_meta), false},
      {LValue::Ref(LValueType::kProc, plain), false},
      {LValue::Ref(LValueType::kUserData, plain), false},
      {LValue::Ref(LValueType::kThread, plain), false},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(isChannelSafe(v), want) << v.String();
}

// Hands out a few bytes, then fails.
class FailingSource final : public core::ByteSource {
 public:
  // The first call gives two bytes without looking at n, so the buffer must have room for them;
  // every later call fails.
  core::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (calls_++ > 0) return core::Error::New("read failed");
    buf[0] = 'a';
    buf[1] = 'b';
    return std::size_t{2};
  }

 private:
  int calls_ = 0;
};

TEST(BufferedReads, BySize) {
  core::TextSource src("hello world", 3);  // short reads
  core::BufReader r(src, 16);
  struct Step {
    std::int64_t n;
    const char* bytes;
    bool end;
  } steps[] = {{0, "", false}, {8, "hello wo", false}, {10, "rld", false}, {1, "", true}, {0, "", false}};
  // The rows drain eleven bytes in order. Asking for 10 when 3 are left gives "rld" without the
  // end mark, because bytes came; only the next read reports the end. A read of 0 bytes never
  // reports it, even there.
  for (const Step& s : steps) {
    const BufioRead got = readBufioSize(r, s.n);
    EXPECT_EQ(got.bytes, s.bytes) << s.n;
    EXPECT_FALSE(got.err) << s.n;
    EXPECT_EQ(got.end, s.end) << s.n;
  }
  const BufioRead negative = readBufioSize(r, -1);
  EXPECT_TRUE(negative.err);
  EXPECT_FALSE(negative.end);

  FailingSource failing;
  core::BufReader fr(failing, 16);
  const BufioRead failed = readBufioSize(fr, 10);
  // Bytes read before the failure are returned along with the error, and a failure does not count
  // as the end of input.
  EXPECT_EQ(failed.bytes, "ab");
  EXPECT_EQ(failed.err.text(), "read failed");
  EXPECT_FALSE(failed.end);
}

TEST(BufferedReads, ByLine) {
  const std::string longline(40, 'x');
  // The 40-byte line is longer than the 16-byte buffer. Fifteen "y" and the "\r" make exactly 16
  // bytes, so the line end can be split across two fills and must still be dropped whole.
  core::TextSource src("one\r\n\n" + longline + "\n" + std::string(15, 'y') + "\r\nlast", 5);
  core::BufReader r(src, 16);
  const char* want[] = {"one", "", longline.c_str(), "yyyyyyyyyyyyyyy", "last"};
  for (const char* w : want) {
    const BufioRead got = readBufioLine(r);
    EXPECT_EQ(got.bytes, w);
    EXPECT_FALSE(got.err);
    // An empty line and the end of input both give no bytes; this mark alone separates them.
    EXPECT_FALSE(got.end);
  }
  const BufioRead end = readBufioLine(r);
  EXPECT_EQ(end.bytes, "");
  EXPECT_FALSE(end.err);
  EXPECT_TRUE(end.end);

  FailingSource failing;
  core::BufReader fr(failing, 16);
  const BufioRead failed = readBufioLine(fr);
  EXPECT_EQ(failed.bytes, "ab");
  EXPECT_EQ(failed.err.text(), "read failed");
}

TEST(SharedUtilities, ByteWiseComparison) {
  const struct {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"", "", 0}, {"", "a", -1}, {"a", "", 1}, {"ab", "abc", -1}, {"abc", "abd", -1},
      {"B", "a", -1}, {"a", "a", 0}, {"\xff", "a", 1}, {"a\xff", "a\x01", 1},
  };
  // The rows with "\xff" fail if bytes are compared as signed characters, where 0xff would be -1
  // and sort before "a".
  for (const auto& c : cases) EXPECT_EQ(strCmp(c.a, c.b), c.want) << c.a << " " << c.b;
}

}  // namespace
}  // namespace oa
