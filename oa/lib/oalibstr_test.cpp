/*
 * Runs the string procs in new states and compares what comes back with wanted values. Tables of
 * one-line scripts go through RunCases, which sets the printed results or error text against a
 * literal. hexDump, Scan, ScanAll, strGmatchIter and stringLibProcs are also called directly from
 * C++. The format tests trust no literals: they compare with text joined by concatenation or with
 * core::SprintfArgs given the same values. Those last calls drive the state's stack by hand, so a
 * push needs its pop for later stack indexes to hold.
 */
#include "oa/lib/oalibstr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/core/text.h"
#include "oa/api/oaapi_testenv.h"
#include "oa/lib/oalib_testenv.h"

namespace oa {
namespace {

using libtest::Case;
using libtest::RunScript;


// The cases share one state and run in order, so whatever a script leaves behind in the state is
// there for the next one. EXPECT rather than ASSERT lets the rest of the table run after a
// mismatch, and the script itself is printed to tell which row failed.
void RunCases(LState& L, const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) EXPECT_EQ(RunScript(L, c->script), c->want) << c->script;
}

// The second number means different things to the two slicing procs: sub takes an end and substr a
// count, so sub('hello', 2, 4) and substr('hello', 2, 3) both give "ell". A negative count acts as
// an end from the right: -2 in "hello" is position 4, hence "hell".
TEST(StringLibrary, SlicesAndBytes) {
  LStateHandle L = NewState();
  // Wrapping a call in select('#', ...) shows that it gave no values, which a printed result could
  // not tell from a missing column. In the last row byte gives nothing, so just two results are
  // printed; the end 2^63 is one past the largest signed 64-bit integer, and the wanted slice is
  // empty.
  const Case cases[] = {
      {"return byte('ABC')", "65, 66, 67"},
      {"return byte('ABC', 2)", "66"},
      {"return byte('ABC', -1)", "67"},
      {"return select('#', byte('ABC', 0)), select('#', byte('ABC', 4))", "0, 0"},
      {"return byte('ABC', 2, 10)", "66, 67"},
      {"return byte('ABC', -2, -1)", "66, 67"},
      {"return select('#', byte('ABC', 3, 2)), select('#', byte('', 1, 5))", "0, 0"},
      {"return char(72, 105), char(256) == '\\0', char(65.9), char()", "\"Hi\", true, \"A\", \"\""},
      {"return sub('hello', 2, 4), sub('hello', -3), sub('hello', 0)", "\"ell\", \"llo\", \"hello\""},
      {"return sub('hello', 4, 2), sub('hello', 9), sub('hello', -100, 2)", "\"\", \"\", \"he\""},
      {"return substr('hello', 2, 3), substr('hello', 2), substr('hello', 1, -2)", "\"ell\", \"ello\", \"hell\""},
      {"return substr('hello', 4, 10), substr('hello', 6), substr('hello', -2, 1)", "\"lo\", \"\", \"l\""},
      {"return len(''), len('abc'), length('\xff\xfe')", "0, 3, 2"},
      {"return reverse('abc'), reverse('')", "\"cba\", \"\""},
      {"return rep('ab', 3), rep('ab', 0), rep('', 1e15)", "\"ababab\", \"\", \"\""},
      // Extreme integers do not overflow the position arithmetic.
      {"return sub('abc', -2^63), sub('abc', 2, 2^63), byte('abc', -2^63, -2^63)", "\"abc\", \"\""},
  };
  RunCases(*L, std::begin(cases), std::end(cases));
}

// Offsets here are bytes counted from 0 with -1 for a miss, unlike find, which counts from 1 and
// gives nil. An empty text is counted once before each character and once at the end: "h\xc3\xa9"
// is three bytes but two characters, so the count is 3, not 4.
TEST(StringLibrary, SearchesAndOffsets) {
  LStateHandle L = NewState();
  // Some literals are split in two because a hex escape takes in as many hex digits as follow it:
  // without the break, the b after \xa9 or \xff would become part of the escape.
  const Case cases[] = {
      {"return index('hello', 'l'), lastindex('hello', 'l'), index('hello', 'z')", "2, 3, -1"},
      {"return index('abc', ''), lastindex('abc', ''), lastindex('abc', 'x')", "0, 3, -1"},
      {"return indexany('mekong', 'ny'), indexany('x', ''), lastindexany('no north', 'no')", "4, -1, 4"},
      {"return indexany('h\xc3\xa9llo', '\xc3\xa9l'), lastindexany('a\xc3\xa9" "b', '\xc3\xa9')", "1, 1"},
      {"return containsany('abc', 'xyc'), containsany('abc', ''), containsany('', 'a')", "true, false, false"},
      {"return contains('seafood', 'foo'), contains('abc', ''), contains('', 'a')", "true, true, false"},
      {"return after('key=value=x', '='), before('key=value', '=')", "\"value=x\", \"key\""},
      {"return after('abc', '='), before('abc', '='), after('abc', ''), before('abc', '')",
       "\"\", \"\", \"abc\", \"\""},
      {"return after('ab', 'abc'), before('ab', 'abc')", "\"\", \"\""},
      {"return count('cheese', 'e'), count('abc', ''), count('aaaa', 'aa'), count('h\xc3\xa9', '')", "3, 4, 2, 3"},
      {"return hasprefix('abc', 'ab'), hasprefix('abc', ''), hassuffix('abc', 'bc'), hassuffix('a', 'ba')",
       "true, true, true, false"},
      // An invalid byte equals only the same byte.
      {"return indexany('a\xff" "b', '\xff'), indexany('a\xff" "b', '\xef\xbf\xbd')", "1, -1"},
  };
  // The last row keeps an invalid byte apart from U+FFFD, the character decoders commonly put in
  // its place. Comparing decoded characters alone would find a match at 1 where -1 is wanted.
  RunCases(*L, std::begin(cases), std::end(cases));
}

// The trims with a second text take it as a set of characters, so trim('abba', 'ab') leaves
// nothing, while trimprefix removes one whole prefix and leaves "ab" of "aab". In replace a
// negative limit means no limit and 0 changes nothing; an empty old text matches before each
// character and at the end, so a limit of 2 on "abc" gives "-a-bc".
TEST(StringLibrary, CaseTrimAndReplace) {
  LStateHandle L = NewState();
  // In title a letter after an apostrophe, hyphen or Unicode space starts a word, but one after an
  // underscore or digit does not. The first letter takes its title form, which can differ from the
  // upper one: U+01C6 becomes U+01C5, not U+01C4. Letters after the first keep their case, as in
  // "WORLD".
  const Case cases[] = {
      {"return lower('HeLLo \xc3\x89\xce\xa3'), upper('hello \xc3\xa9\xcf\x83\xc3\xbf')",
       "\"hello \xc3\xa9\xcf\x83\", \"HELLO \xc3\x89\xce\xa3\xc5\xb8\""},
      {"return lower('A\xff" "B'), upper('a\xc3" "b')", "\"a\xff" "b\", \"A\xc3" "B\""},
      {"return title('hello wORLD'), title(\"it's a fine-day\"), title('snake_case x1y')",
       "\"Hello WORLD\", \"It'S A Fine-Day\", \"Snake_case X1y\""},
      {"return title('\xc3\xa9t\xc3\xa9 \xc7\x86" "a'), title('a\xc2\xa0" "b\xe3\x80\x80" "c')",
       "\"\xc3\x89t\xc3\xa9 \xc7\x85" "a\", \"A\xc2\xa0" "B\xe3\x80\x80" "C\""},
      {"return trim('xxhixx', 'x'), trim('hi', ''), trimleft('xxhixx', 'x'), trimright('xxhixx', 'x')",
       "\"hi\", \"hi\", \"hixx\", \"xxhi\""},
      {"return trim('\xc3\xa9" "a\xc3\xa9', '\xc3\xa9'), trim('abba', 'ab'), trim('', 'a')", "\"a\", \"\", \"\""},
      {"return trimspace(' \\t\\n a b \xc2\xa0\xe3\x80\x80'), trimspace(''), trimspace('  ')", "\"a b\", \"\", \"\""},
      {"return trimprefix('prefix-x', 'prefix-'), trimsuffix('a.txt', '.txt'), trimprefix('aab', 'a')",
       "\"x\", \"a\", \"ab\""},
      {"return replace('aaaa', 'a', 'b', 2), replace('abc', '', '-', -1), replace('abc', '', '-', 2)",
       "\"bbaa\", \"-a-b-c-\", \"-a-bc\""},
      {"return replace('abab', 'ab', 'x', -1), replace('abc', 'b', 'b', 1), replace('abc', 'z', 'y', 1)",
       "\"xx\", \"abc\", \"abc\""},
      {"return replace('abc', 'b', 'x', 0), replace('aaa', 'a', 'b', 10), replace('\xc3\xa9', '', '|', -1)",
       "\"abc\", \"bbb\", \"|\xc3\xa9|\""},
  };
  RunCases(*L, std::begin(cases), std::end(cases));
}

TEST(StringLibrary, FormatAndDump) {
  LStateHandle L = NewState();
  // The printed result puts quotes around a text without escaping what is inside. In the %q row
  // the outer pair therefore comes from the printing, and the inner pair and the backslash come
  // from format.
  const Case cases[] = {
      {"return format('%d%%', 5), format('%s', 'a', 'b'), format('%5.2f', 3.14159)", "\"5%\", \"a\", \" 3.14\""},
      {"return format('%x|%-4d|%04d|%+d', 255, 7, 42, 3)", "\"ff|7   |0042|+3\""},
      {"return format('%v %v %s', nil, true, false)", "\"nil true false\""},
      {"return format('%%%d', 1)", "\"%1\""},
      {"return format('no directives', 1)", "\"no directives\""},
      {"return format('%q', 'a\"b')", "\"\"a\\\"b\"\""},
  };
  RunCases(*L, std::begin(cases), std::end(cases));

  EXPECT_EQ(hexDump(""), "");
  EXPECT_EQ(hexDump("abcdefghijklmnop"),
            "00000000  61 62 63 64 65 66 67 68  69 6a 6b 6c 6d 6e 6f 70  |abcdefghijklmnop|\n");
  // The character column starts at column 60 whatever the number of bytes: 10 for the offset and
  // its gap, 23 for eight bytes, 2 for the middle gap, 23 more and 2 spaces. Three bytes end at 10
  // + 8 = 18, so 42 spaces follow; the five bytes of the next case end at 24, leaving 36.
  EXPECT_EQ(hexDump("abc"), "00000000  61 62 63" + std::string(42, ' ') + "|abc|\n");
  EXPECT_EQ(hexDump(std::string("0123456789abcdef\x01\x7f\xff\n ", 21)),
            "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
            "00000010  01 7f ff 0a 20" + std::string(36, ' ') + "|.... |\n");
  EXPECT_EQ(RunScript(*L, "return dump('abc') == '00000000  61 62 63' .. rep(' ', 42) .. '|abc|\\n'"), "true");
}

// Messages are compared whole, so the argument number, the proc's name and the place in the script
// are part of what must stay. The last row follows from byte giving the whole text when no
// position is passed: 10000 bytes would be 10000 results.
TEST(StringLibrary, ArgumentErrors) {
  LStateHandle L = NewState();
  const Case cases[] = {
      {"return len(123)", "error: t.oa:1: invalid argument #1 to len (str expected, got num)"},
      {"return replace('abc', 'b', 'x')", "error: t.oa:1: invalid argument #4 to replace (num expected, got nil)"},
      {"return rep('ab', -1)", "error: t.oa:1: invalid argument #2 to rep (negative count)"},
      {"return rep('ab', 2^40)", "error: t.oa:1: resulting string too large"},
      {"return sub('abc')", "error: t.oa:1: invalid argument #2 to sub (num expected, got nil)"},
      {"return upper(nil)", "error: t.oa:1: invalid argument #1 to upper (str expected, got nil)"},
      {"return byte(rep('a', 10000))", "error: t.oa:1: string slice too long"},
  };
  RunCases(*L, std::begin(cases), std::end(cases));
}

// Positions count from 1 and the end is inclusive, so an empty match ends one before it starts:
// '$' in "abc" gives 4, 3. A failed find gives one nil, a failed match gives no values. The anchor
// ^ holds at the start position, not at the text's first byte, so '^h' from 2 in "hello" fails.
TEST(PatternProcs, FindAndMatch) {
  LStateHandle L = NewState();
  const Case cases[] = {
      {"return find('hello', 'l')", "3, 3"},
      {"return find('hello', 'l', 4)", "4, 4"},
      {"return find('hello', 'l', -2)", "4, 4"},
      {"return find('hello', 'l', -1)", "nil"},
      {"return find('hello', 'h', -100)", "1, 1"},
      {"return find('a.b', '.', 1, true)", "2, 2"},
      {"return find('a.b', '.')", "1, 1"},
      {"return find('a.b', '.', 1, true, 0)", "1, 1"},  // five arguments: not plain
      {"return find('a.b', '.', 1, false)", "1, 1"},
      {"return find('abc', '')", "1, 0"},
      {"return find('abc', '', 10)", "1, 0"},
      {"return find('abc', 'b', 10)", "nil"},
      {"return find('abc', 'b', 10, true)", "nil"},
      {"return find('abc', 'c', 3, true)", "3, 3"},
      {"return find('key=val', '(%w+)=(%w+)')", "1, 7, \"key\", \"val\""},
      {"return find('abc', '()b()')", "2, 2, 2, 3"},
      {"return find('abc', '$')", "4, 3"},
      {"return match('key=val', '(%w+)=(%w+)')", "\"key\", \"val\""},
      {"return match('hello', 'l+')", "\"ll\""},
      {"return select('#', match('hello', 'z'))", "0"},
      {"return match('hello', '()ll()')", "3, 5"},
      {"return match('  trim  ', '^%s*(.-)%s*$')", "\"trim\""},
      {"return match('hello', '.', -1), match('hello', '^h', 2)", "\"o\""},
      {"return find('abc', '[a')", "error: t.oa:1: unexpected EOS at 1"},
      {"return match('abc', 'a**')", "error: t.oa:1: invalid charcter class before '*' at 2"},
      {"return find('aa', '(a)%2')", "error: t.oa:1: invalid capture index"},
      {"return find(1, 'a')", "error: t.oa:1: invalid argument #1 to find (str expected, got num)"},
  };
  RunCases(*L, std::begin(cases), std::end(cases));
}

// Calling the iterator by hand shows its protocol: gmatch gives the proc and a state value, the
// state must be passed back on each call, and once the matches run out further calls keep giving
// no values. A pattern beginning with ^ yields at most one match, so '^%a' on "abc" turns the loop
// once.
TEST(PatternProcs, Gmatch) {
  LStateHandle L = NewState();
  const Case cases[] = {
      {"dcl t = {} for w in gmatch('one two', '%a+') do t[#t + 1] = w end return #t, t[1], t[2]",
       "2, \"one\", \"two\""},
      {"dcl n, w = 0 for x in gmatch('abc', '^%a') do n = n + 1 w = x end return n, w", "1, \"a\""},
      {"dcl s = '' for k, v in gfind('a=1, b=2', '(%w+)=(%w+)') do s = s .. k .. v .. ';' end return s",
       "\"a1;b2;\""},
      {"dcl s = '' for p in gmatch('abc', '()') do s = s .. p end return s", "\"1234\""},
      {"return gmatch == gfind", "true"},
      {"dcl f, st = gmatch('ab', '.') return f(st), f(st), select('#', f(st)), select('#', f(st))",
       "\"a\", \"b\", 0, 0"},
      {"return gmatch('abc', '(')", "error: t.oa:1: unfinished capture at EOS"},
      {"dcl f = gmatch('a', '.') return pcall(f, {})", "false, \"t.oa:1: invalid argument #1 to (anonymous) (data expected, got list)\""},
      // Matches are taken as the loop goes, but a back-reference error is
      // raised by gmatch itself, before any turn of the loop, as by gsub
      // before any replacement.
      {"dcl n = 0 dcl ok, e = pcall(proc() for w in gmatch('xaa', '(a)%2') do n = n + 1 end end) return n, e",
       "0, \"t.oa:1: invalid capture index\""},
      {"dcl n = 0 dcl ok, e = pcall(gsub, 'aab', '(a)%2', proc(x) n = n + 1 end) return n, e",
       "0, \"t.oa:1: invalid capture index\""},
      {"dcl k = 0 return gsub('a1b22c', '%d+', proc(x) k = k + 1 if k == 1 then return nil end return '<' .. x .. '>' end)",
       "\"a1b<22>c\", 2"},
      {"dcl t = {} for a, b in gmatch('k=v, 1 x=y', '(%w+)=(%w+)') do t[#t + 1] = a .. b end return concat(t, ',')",
       "\"kv,xy\""},
  };
  RunCases(*L, std::begin(cases), std::end(cases));
  // A userdata that holds no gmatch state is refused.
  const std::string foreign =
      apitest::Results(*L, LValue(NewProc(*L, strGmatchIter)), {LValue(NewUserData(*L)), LNil});
  // A list is stopped by the check for the userdata type, as the pcall row above shows. A bare
  // userdata passes that check, so it takes a second one on what the userdata holds, with a
  // message of its own.
  EXPECT_NE(foreign.find("gmatch state expected"), std::string::npos) << foreign;
}

// A proc or list that answers nil or false leaves the match as it was, yet the match still counts.
// Other values that are not text or numbers write nothing: with {a = 1, b = true}, "abc" turns
// into "1", nothing and "c", giving "1c" and 3. A list is looked up by the first capture, or by
// the whole match when there is none.
TEST(PatternProcs, Gsub) {
  LStateHandle L = NewState();
  // With no captures %1 stands for the whole match and %2 is an error, but the error needs a match
  // to arise: the row searching for 'z' passes with the same replacement. A position capture is a
  // number, so the list for '()' is keyed by 1 and 3.
  const Case cases[] = {
      {"return gsub('hello world', 'o', '0')", "\"hell0 w0rld\", 2"},
      {"return gsub('hello', 'l', 'L', 1)", "\"heLlo\", 1"},
      {"return gsub('abc', 'z', 'y')", "\"abc\", 0"},
      {"return gsub('abc', '%w', '%0%0')", "\"aabbcc\", 3"},
      {"return gsub('abc', 'b', '%1')", "\"abc\", 1"},
      {"return gsub('abc', 'b', '%2')", "error: t.oa:1: invalid capture index"},
      {"return gsub('abc', 'z', '%2')", "\"abc\", 0"},
      {"return gsub('abc', 'b', '%x')", "\"a%xc\", 1"},
      {"return gsub('abc', 'b', '100%')", "\"a100%c\", 1"},
      {"return gsub('abc', 'b', '%%')", "\"a%c\", 1"},
      {"return gsub('abc', 'x*', '-')", "\"-a-b-c-\", 4"},
      {"return gsub('hello world', '(%w+) (%w+)', '%2 %1')", "\"world hello\", 1"},
      {"return gsub('abc', '()b', '%1')", "\"a2c\", 1"},
      {"dcl s, n = gsub('abc', 'b', 'x', 0) return s, n, gsub('abc', 'a', 'x', 0)", "\"abc\", 0, \"abc\", 0"},
      {"return gsub('abc', '^.', 'x')", "\"xbc\", 1"},
      {"return gsub('abc', '%a', {a = 1, b = true})", "\"1c\", 3"},
      {"return gsub('a b', '(%a)', {a = 'A'})", "\"A b\", 2"},
      {"return gsub('ab', '()', {[1] = 'x', [3] = 'z'})", "\"xabz\", 3"},
      {"return gsub('ab', '.', setmetalist({}, {__index = proc(t, k) return k .. k end}))", "\"aabb\", 2"},
      {"return gsub('abc', '%a', proc(c) return nil end)", "\"abc\", 3"},
      {"return gsub('abc', '%a', proc(c) if c == 'b' then return false end return c .. 1 end)",
       "\"a1bc1\", 3"},
      {"return gsub('k=v', '(%w)=(%w)', proc(a, b) return b .. '=' .. a end)", "\"v=k\", 1"},
      {"return gsub('ab', '.', proc(c) return {} end)", "\"\", 2"},
      {"return gsub('abc', '.', proc(c) error('boom') end)", "error: t.oa:1: boom"},
      {"return gsub('abc', 'b', 5)",
       "error: t.oa:1: invalid argument #3 to gsub (str or list or proc expected, got num)"},
      {"return gsub('abc', '%', 'x')", "\"abc\", 0"},
  };
  RunCases(*L, std::begin(cases), std::end(cases));
}

// prxmatch gives a list of start offsets from 0, without ends: "foo boo" has an o at 1, 2, 5 and
// 6. An expression that does not compile gives no values from either proc instead of raising an
// error.
TEST(RegexAndScanning, PrxMatchAndChange) {
  LStateHandle L = NewState();
  // A name after $ runs as far as letters, digits and underscores go, so '$1x' asks for a group
  // called 1x, which does not exist, and writes nothing: "banana" becomes "bnn". Braces end the
  // name early, as in '${1}x'. A group that took no part in the match also writes nothing, while a
  // lone $ or an unclosed brace is kept as text.
  const Case cases[] = {
      {"return concat(prxmatch('o', 'foo boo'), ',')", "\"1,2,5,6\""},
      {"return select('#', prxmatch('z', 'abc')), select('#', prxmatch('(', 'abc'))", "0, 0"},
      {"return concat(prxmatch('x*', 'axb'), ',')", "\"0,1,3\""},  // no empty match right after "x"
      {"return concat(prxmatch('^a|b$', 'ab'), ',')", "\"0,1\""},
      {"return prxchange('([a-z]+):([a-z]+)', 'key:val', '$2=$1')", "\"val=key\""},
      {"return prxchange('a', 'banana', '$$')", "\"b$n$n$\""},
      {"return prxchange('(a)', 'banana', '$1x')", "\"bnn\""},
      {"return prxchange('(a)', 'banana', '${1}x')", "\"baxnaxnax\""},
      {"return prxchange('(?P<w>[a-z]+)', 'ab cd', '<$w>')", "\"<ab> <cd>\""},
      {"return prxchange('(a)|(b)', 'ab', '[$2]'), prxchange('a', 'a', '$'), prxchange('a', 'a', '${x')",
       "\"[][b]\", \"$\", \"${x\""},
      {"return prxchange('x*', 'ab', '-')", "\"-a-b-\""},
      {"return select('#', prxchange('(', 'x', 'y'))", "0"},
      {"return prxchange('z', 'abc', 'y')", "\"abc\""},
      {"return prxmatch(1, 'a')", "error: t.oa:1: invalid argument #1 to prxmatch (str expected, got num)"},
  };
  RunCases(*L, std::begin(cases), std::end(cases));
}

TEST(RegexAndScanning, ScanAndScanAll) {
  struct ScanCase {
    std::string s, delims;
    std::int64_t n;
    const char* want;
  };
  // Runs of delimiters count as one and those at the ends make no empty words, so word 3 of "a b
  // c" is "c". The smallest 64-bit integer has no positive counterpart, so counting from the right
  // must cope with an n that cannot be negated.
  const ScanCase cases[] = {
      {"a b  c", " ", 2, "b"},
      {"a b  c", " ", 3, "c"},
      {"a b  c", " ", -1, "c"},
      {"a b  c", " ", -3, "a"},
      {"a b c", " ", 4, ""},
      {"a b c", " ", 0, ""},
      {"abc", " ", 1, "abc"},
      {"abc", " ", -1, "abc"},
      {"x,y", ",", 2, "y"},
      {"a,b;c", ",;", 2, "b"},
      {"", " ", 1, ""},
      {"abc", "", 1, ""},
      {" a ", " ", -1, "a"},
      {"xAy", "\xc5\x81", 2, "y"},  // U+0141 splits at its low 8 bits, 'A'
      {"a b", " ", std::numeric_limits<std::int64_t>::min(), ""},
      {"a b", " ", std::numeric_limits<std::int64_t>::max(), ""},
  };
  for (const ScanCase& c : cases) EXPECT_EQ(Scan(c.n, c.s, c.delims), c.want) << c.s << " " << c.n;

  EXPECT_EQ(ScanAll("  a  bb c ", " "), (std::vector<std::string>{"a", "bb", "c"}));
  EXPECT_TRUE(ScanAll("", " ").empty());
  EXPECT_TRUE(ScanAll("abc", "").empty());

  LStateHandle L = NewState();
  // The script proc takes the text first and the number last, while the C++ Scan takes the number
  // first. An empty text gives a list of length 0, not nil.
  EXPECT_EQ(RunScript(*L, "return concat(scanall('  a  bb c ', ' '), '|'), #scanall('', ' '), scan('a b', ' ', 2)"),
            "\"a|bb|c\", 0, \"b\"");
  EXPECT_EQ(RunScript(*L, "return scan('a b', ' ')"),
            "error: t.oa:1: invalid argument #3 to scan (num expected, got nil)");
}

// format reads each format once and keeps what it read by the format's
// text: formats that share a place in what it keeps, and formats made anew
// with the same text, each write their own.
TEST(StringLibrary, FormatsReadOnceWriteTheirOwn) {
  // The width k % 7 and the run of k % 5 letters make 35 distinct formats, and the second round
  // asks for them again with texts built anew. For k = 9 the format is "<%2d|xxxx%s>" and the
  // wanted text "< 9|xxxxv9>". The values change while the format repeats, so keeping a written
  // result instead of the parsed format would show up.
  LStateHandle L = NewState();
  // Every text checked against one put together without format.
  EXPECT_EQ(RunScript(*L, R"(
dcl wrong, first = 0
for round = 1, 2 do
  for k = 1, 300 do
    dcl w = k % 7
    dcl got = format("<%" .. w .. "d|" .. rep("x", k % 5) .. "%s>", k, "v" .. k)
    dcl digits = #tostring(k)
    dcl want = "<" .. rep(" ", w > digits and w - digits or 0) .. k .. "|" .. rep("x", k % 5) .. "v" .. k .. ">"
    if got != want then wrong = wrong + 1 first = first or got end
  end
end
return wrong, first)"),
            "0, nil");
}

// format writes the common directives itself: over every combination of
// flags, width, precision and verb, and values at the edges (negative
// zero, the infinities, NaN, the 64-bit limits, texts that are not ASCII),
// it writes what the general formatter writes for the same values.
TEST(StringLibrary, FormatMatchesTheGeneralFormatter) {
  LStateHandle L = NewState();
  // Leaves the stack as it found it: the call takes the proc, the format and the values and puts
  // one result in their place, which the pop removes. The result is copied into a std::string
  // first, since a view of it should not be used once it has left the stack.
  auto viaFormat = [&L](std::string_view fmt, std::initializer_list<LValue> values) {
    Push(*L, GetGlobal(*L, "format"));
    Push(*L, NewString(*L, fmt));
    for (const LValue& v : values) Push(*L, v);
    Call(*L, static_cast<int>(values.size()) + 1, 1);
    std::string out(Get(*L, -1).assertString().first);
    Pop(*L, 1);
    return out;
  };
  auto general = [](std::string_view fmt, std::initializer_list<LValue> values) {
    const std::vector<LValue> held(values);
    std::vector<core::FmtArg> args(held.begin(), held.end());
    return core::SprintfArgs(fmt, args);
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The long literals sit around the signed 64-bit range: 2^63 itself, which does not fit, its
  // negative, which is exactly the smallest value, and 2^63 - 1024, the largest double below the
  // limit. 2.5 and 0.125 are exact ties at zero and two decimals, and 5e-324 is the smallest
  // positive double.
  const double numbers[] = {0,    -0.0, 1,     -1,    7,     255,   -4096, 3.14159, -2.5, 1.0 / 7, 0.5,  0.0005,
                            1e15, 1e21, 1e300, -1e300, 9.2233720368547758e18, -9.2233720368547758e18, inf, -inf,
                            std::numeric_limits<double>::quiet_NaN(), 123456789.987654321, 2.5, 0.125, 1e-7,
                            5e-324, 0.9999995, 9.2233720368547748e18};
  const char* const texts[] = {"", "abc", "a longer text", "12", "h\xc3\xa9llo", "\xff"};
  const char* const flagSets[] = {"", "-", "+", " ", "#", "0", "-0", "+0", " 0", "#0", "+ ", "-+", "-#", "+#0", "- 0#"};
  const char* const widths[] = {"", "0", "1", "5", "12", "40"};
  const char* const precisions[] = {"", ".", ".0", ".1", ".3", ".6", ".9", ".20"};
  // Six verbs, 15 flag sets, 6 widths and 8 precisions make 4320 formats, each tried with 28
  // numbers and 6 texts. Numbers go to %s and texts to %d as well, so mismatched kinds are
  // compared too. ASSERT stops at the first difference, which keeps one fault from printing
  // thousands of lines.
  for (const char verb : std::string_view("sdixXf")) {
    for (const char* flags : flagSets) {
      for (const char* width : widths) {
        for (const char* prec : precisions) {
          const std::string fmt = std::string("<%") + flags + width + prec + verb + ">";
          for (const double x : numbers) {
            ASSERT_EQ(viaFormat(fmt, {LValue::Number(x)}), general(fmt, {LValue::Number(x)})) << fmt << " " << x;
          }
          for (const char* t : texts) {
            // The text stays on the stack until both formatters have used it, so the state still
            // refers to it; viaFormat works above it and leaves it in place.
            Push(*L, NewString(*L, t));
            const LValue text = Get(*L, -1);
            ASSERT_EQ(viaFormat(fmt, {text}), general(fmt, {text})) << fmt << " " << t;
            Pop(*L, 1);
          }
        }
      }
    }
  }
  // Fixed notation is rounded on the exact binary value, ties to even, at
  // every precision and magnitude.
  std::mt19937_64 rng(7);
  for (int k = 0; k < 20000; ++k) {
    const double mantissa = std::uniform_real_distribution<double>(0.5, 1.0)(rng);
    const int exponent = std::uniform_int_distribution<int>(-70, 70)(rng);
    double x = std::ldexp(mantissa, exponent);
    // Rounding to multiples of 1/256 makes decimals that end in an exact 5: 0.03125 at four places
    // lies midway between 0.0312 and 0.0313 and goes to the even 0.0312. Since k picks the
    // precision too, these values meet precisions 0, 4, 8, 12 and 16 and stay positive, while odd
    // k gives negative values at odd precisions.
    if (k % 4 == 0) x = std::ldexp(std::round(std::ldexp(x, 8)), -8);  // ties at small precisions
    if (k % 2 == 1) x = -x;
    const std::string fmt = "%." + std::to_string(k % 20) + "f";
    ASSERT_EQ(viaFormat(fmt, {LValue::Number(x)}), general(fmt, {LValue::Number(x)})) << fmt << " " << x;
  }

  // Whole formats: several directives, literal percents, missing and extra
  // values, other verbs and kinds, and texts past any stack buffer.
  Push(*L, NewString(*L, std::string(3000, 'w')));
  const LValue longText = Get(*L, -1);
  Push(*L, NewString(*L, "item"));
  const LValue item = Get(*L, -1);
  struct Whole {
    const char* fmt;
    std::vector<LValue> values;
  };
  const Whole wholes[] = {
      {"%-8s|%6d|%10.3f|%x|%s", {item, LValue::Number(42), LValue::Number(6), LValue::Number(42), item}},
      {"%d%% of %s%%", {LValue::Number(5), item}},
      {"%5%|%d", {LValue::Number(1), LValue::Number(2)}},
      {"%d %d", {LValue::Number(1)}},
      {"%d", {LValue::Number(1), LValue::Number(2)}},
      {"%s|%v|%q|%e|%g|%c|%o|%b", {item, item, item, LValue::Number(1.5), LValue::Number(1.5), LValue::Number(65),
                                   LValue::Number(8), LValue::Number(5)}},
      {"%d|%x|%s", {item, item, LTrue}},
      {"%s|%d", {LNil, LFalse}},
      {"%300d|%-300s|%.300f", {LValue::Number(1), item, LValue::Number(1)}},
      {"%s%s", {longText, item}},
      {"%1000f", {LValue::Number(-1e300)}},
      {"trailing %", {}},
      {"%%", {LValue::Number(1)}},
      {"%%%d", {LValue::Number(1), LValue::Number(2)}},
      {"%%%", {LValue::Number(1), LValue::Number(2), LValue::Number(3)}},
      {"%-", {LValue::Number(1)}},
      {"%\xc3\xa9", {LValue::Number(1)}},
  };
  for (const Whole& w : wholes) {
    std::vector<LValue> values = w.values;
    // The same call as viaFormat makes, spelled out because a vector cannot be passed as an
    // initializer_list.
    Push(*L, GetGlobal(*L, "format"));
    Push(*L, NewString(*L, w.fmt));
    for (const LValue& v : values) Push(*L, v);
    Call(*L, static_cast<int>(values.size()) + 1, 1);
    const std::string got(Get(*L, -1).assertString().first);
    Pop(*L, 1);
    std::vector<core::FmtArg> args(values.begin(), values.end());
    // Only as many values reach the formatter as the format has percents,
    // a "%%" counted once.
    const std::string_view f(w.fmt);
    std::size_t percents = 0;
    // Skipping the second of two adjacent percents makes "%%%d" count 2, one for the pair and one
    // for the directive. In "%5%|%d" the first two percents are not adjacent, so it counts 3.
    for (std::size_t i = 0; i < f.size(); ++i) {
      if (f[i] != '%') continue;
      ++percents;
      if (i + 1 < f.size() && f[i + 1] == '%') ++i;
    }
    // The minimum lets the list shrink but not grow: "%d" with two values keeps one, while "%d %d"
    // with one value keeps that one and leaves the formatter to deal with the lack, instead of
    // handing it an empty argument.
    args.resize(std::min(args.size(), percents));
    EXPECT_EQ(got, core::SprintfArgs(w.fmt, args)) << w.fmt;
  }
  Pop(*L, 2);
}

// Every string proc is a global of its own, and gmatch a closure over its
// iterator.
TEST(StringLibrary, EveryNameIsRegistered) {
  LStateHandle L = NewState();
  const char* names[] = {"after", "before", "byte", "char", "contains", "containsany", "count", "dump",
                         "format", "hasprefix", "hassuffix", "index", "indexany", "lastindex", "lastindexany",
                         "length", "len", "lower", "rep", "replace", "reverse", "sub", "substr", "trim",
                         "trimleft", "trimprefix", "trimright", "trimspace", "trimsuffix", "title", "upper",
                         "find", "gsub", "match", "prxmatch", "prxchange", "scan", "scanall", "gmatch", "gfind"};
  for (const char* n : names) EXPECT_EQ(RunScript(*L, std::string("return type(") + n + ")"), "\"proc\"") << n;
  // The list above has 40 names, but gmatch and gfind are not rows of this table, since the base
  // library's opener makes them with their iterator. Adding a proc means a new name above and a
  // higher count here.
  EXPECT_EQ(stringLibProcs().size(), 38u);
}

}  // namespace
}  // namespace oa
