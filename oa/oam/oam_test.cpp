#include "oa/oam/oam.h"

#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace oa::oam {
namespace {

// The matches as text: each match "start-end", then its captures in order
// ("start-end", or "@pos" for a position capture); matches joined by "; ",
// an error as "error: <text>" after the matches found before it.
std::string Show(const FindResult& r) {
  std::string out;
  for (const MatchData& m : r.Matches) {
    if (!out.empty()) out += "; ";
    for (std::size_t i = 0; i + 1 < m.CaptureLength(); i += 2) {
      if (i > 0) out += ' ';
      if (m.IsPosCapture(i)) {
        out += "@" + std::to_string(m.Capture(i));
      } else {
        out += std::to_string(m.Capture(i)) + "-" + std::to_string(m.Capture(i + 1));
      }
    }
  }
  if (r.Err) out += (out.empty() ? "" : "; ") + std::string("error: ") + r.Err->Text();
  return out;
}

struct Case {
  const char* pattern;
  std::string subject;
  std::int64_t limit;
  const char* want;
};

void RunCases(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    EXPECT_EQ(Show(Find(c->pattern, c->subject, 0, c->limit)), c->want)
        << "pattern '" << c->pattern << "' on '" << c->subject << "' limit " << c->limit;
  }
}

TEST(Find, AnchorsRepetitionsAndEmptyMatches) {
  const Case cases[] = {
      {"", "abc", -1, "0-0; 1-1; 2-2; 3-3"},
      {"^", "abc", -1, "0-0"},
      {"$", "abc", -1, "3-3"},
      {"c$$", "abc$", -1, "2-4"},  // the first '$' is a byte, the second anchors
      {"c$$", "abc", -1, ""},
      {"b$", "abab", -1, "3-4"},
      {"^a", "aaa", -1, "0-1"},
      {"a*", "aa", -1, "0-2; 2-2"},
      {"a*", "baa", -1, "0-0; 1-3; 3-3"},
      {"x*", "abc", -1, "0-0; 1-1; 2-2; 3-3"},
      {"a+", "caaab", -1, "1-4"},
      {"a-b", "aaab", -1, "0-4"},
      {"a-", "aaa", -1, "0-0; 1-1; 2-2; 3-3"},  // lazy: the empty match first
      {"ab?c", "ac abc abbc", -1, "0-2; 3-6"},
      {"a.c", "abc a\nc", -1, "0-3; 4-7"},
      {"l", "hello", 1, "2-3"},
      {"l", "hello", 5, "2-3; 3-4"},
      // A limit is the number of matches wanted; 0 wants none.
      {"l", "hello", 0, ""},
      {"h", "hello", 0, ""},
      {"^^a", "^a", -1, "0-2"},  // only the first '^' anchors
      {"a^", "a^", -1, "0-2"},
  };
  RunCases(std::begin(cases), std::end(cases));
}

TEST(Find, ClassesAndSets) {
  const Case cases[] = {
      {"%p+", "a1!b", -1, "1-3"},  // %p takes the digits too
      {"%Q", "aQq", -1, "1-2"},    // a letter with no class: only itself
      {"%%", "5%", -1, "1-2"},
      {"%.", "a.b", -1, "1-2"},
      {"%a+", "ab1 Cd", -1, "0-2; 4-6"},
      {"%A+", "ab1 Cd", -1, "2-4"},
      {"%d%D", "1a22", -1, "0-2"},
      {"%s", "a \tb", -1, "1-2; 2-3"},
      {"%u%l", "aBcD", -1, "1-3"},
      {"%x+", "0xFfg", -1, "0-1; 2-4"},
      {"%w+", "a_b9", -1, "0-1; 2-4"},
      {"%c", std::string("a\x01\x7f", 3), -1, "1-2; 2-3"},
      {"%z", std::string("a\0b", 3), -1, "1-2"},
      {"%Z+", std::string("ab\0", 3), -1, "0-2"},
      {"a%", "a%", -1, ""},  // a final '%' matches nothing
      {"[a-c]+", "xabcd", -1, "1-4"},
      {"[^a-c]+", "xabcd", -1, "0-1; 4-5"},
      {"[a-]", "b-a", -1, "1-2; 2-3"},  // a '-' before ']' is a byte
      {"[-a]", "b-a", -1, "1-2; 2-3"},  // so is a '-' first in the set
      {"[]", "abc", -1, ""},
      {"[^]", "ab", -1, "0-1; 1-2"},
      {"[a-c-e]", "abcde-", -1, ""},  // a range ending in a range matches nothing
      {"[%a-z]", "az-", -1, ""},      // so does a range from a class
      {"[.]", "a.b", -1, "1-2"},      // the dot is a byte in a set
      {"[%d_]+", "x1_2y", -1, "1-4"},
      {"[%]]", "a]", -1, "1-2"},
      {"[\xe0-\xff]", "a\xe9", -1, "1-2"},  // bytes above 0x7f by value
  };
  RunCases(std::begin(cases), std::end(cases));
}

TEST(Find, CapturesBalancesAndBackReferences) {
  const Case cases[] = {
      {"(%w+)=(%w+)", "key=val", -1, "0-7 0-3 4-7"},
      {"()a", "xa", -1, "1-2 @2"},
      {"()b()", "abc", -1, "1-2 @2 @3"},
      {"((a)(b))", "ab", -1, "0-2 0-2 0-1 1-2"},
      {"(a)%1", "aa", -1, "0-2 0-1"},
      {"(a*)b%1", "aabaa", -1, "0-5 0-2"},
      {"()a%1", "aa", -1, "0-1 @1; 1-2 @2"},  // a position capture refers to no bytes
      {"%b()", "x(a(b)c)d(e", -1, "1-8"},
      {"%b()", "((", -1, ""},
      {"%b''", "a'b'c'", -1, "1-4"},  // equal bytes: the next one closes
      {"%b(", "(()", -1, ""},         // no closing byte given
      {"%b", "(()", -1, ""},
      {"(a)%2", "aa", -1, "error: invalid capture index"},
      {"(a%1)", "aa", -1, "error: invalid capture index"},
      {"x|(a)%2", "x|aa", -1, "error: invalid capture index"},
      // A reference to a capture still open, after a later one closed,
      // compares nothing.
      {"(a()%1)", "ab", -1, "0-1 0-1 @2"},
  };
  RunCases(std::begin(cases), std::end(cases));
}

TEST(Find, PatternErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"a**", "invalid charcter class before '*' at 2"},
      {"*", "no charcter class before '*' at 0"},
      {"^+", "no charcter class before '+' at 1"},
      {"(?", "no charcter class before '?' at 1"},
      {"()*", "invalid charcter class before '*' at 2"},
      {"%b()-", "invalid charcter class before '-' at 4"},
      {"(a", "unfinished capture at EOS"},
      {"((a)", "unfinished capture at EOS"},
      {"a)", "invalid ')' at 0"},
      {")", "invalid ')' at 0"},
      {"ab]", "invalid ']' at 1"},
      {"[a", "unexpected EOS at 1"},
      {"[", "unexpected EOS at 0"},
      {"[a[]", "'[' can not be nested at 1"},
      {"[a--]", "invalid range at 2"},
      {"x%0", "invalid capture index at 1"},
  };
  for (const auto& [pattern, want] : cases) {
    const FindResult r = Find(pattern, "subject", 0, -1);
    ASSERT_TRUE(r.Err.has_value()) << pattern;
    EXPECT_EQ(r.Err->Text(), want) << pattern;
    EXPECT_TRUE(r.Matches.empty()) << pattern;
  }
}

TEST(Find, OffsetsAndSlots) {
  EXPECT_EQ(Show(Find("l", "hello", 3, 1)), "3-4");
  EXPECT_EQ(Show(Find("^l", "hello", 2, -1)), "2-3");  // anchored at the offset
  EXPECT_EQ(Show(Find("^l", "hello", 1, -1)), "");
  EXPECT_EQ(Show(Find("", "abc", 3, -1)), "3-3");
  EXPECT_EQ(Show(Find("", "abc", 4, -1)), "");  // past the end: no attempt
  EXPECT_EQ(Show(Find("b", "abc", 10, -1)), "");
  // Slot words: offsets shifted left, position captures with bit 0.
  const FindResult r = Find("()a(b)", "xab", 0, 1);
  ASSERT_EQ(r.Matches.size(), 1u);
  const std::vector<std::uint32_t> want = {2, 6, 5, 5, 4, 6};
  EXPECT_EQ(r.Matches[0].Slots(), want);
}

// The processor time this thread has used: unlike the wall clock it does
// not grow while other work on the machine has the processors.
std::chrono::nanoseconds ThreadTime() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Long subjects and patterns that backtrack much: no host recursion, and a
// failed split state is never explored twice.
TEST(Find, BoundedOnLongSubjectsAndBacktrackingPatterns) {
  const std::string as(1000000, 'a');
  const auto started = ThreadTime();
  struct Big {
    const char* pattern;
    std::string subject;
    const char* want;
  };
  const Big cases[] = {
      {".*", as, "0-1000000; 1000000-1000000"},
      {"a-$", as, "0-1000000; 1000000-1000000"},
      {"(a*)", as + "b", "0-1000000 0-1000000; 1000000-1000000 1000000-1000000; 1000001-1000001 1000001-1000001"},
      {"a*a*a*a*a*a*a*a*b", as, ""},
      {"a-a-a-a-a-b", as, ""},
      {".-.-.-$", as, "0-1000000; 1000000-1000000"},
      {"%b()", std::string(500000, '(') + std::string(499999, ')'), "1-999999"},
      {"%b()", std::string(1000000, '('), ""},
      {"((((((((((a))))))))))+", as, "error: invalid charcter class before '+' at 21"},
  };
  for (const Big& c : cases) {
    const FindResult r = Find(c.pattern, c.subject, 0, -1);
    EXPECT_EQ(Show(r).substr(0, 200), c.want) << c.pattern;
  }
  // Deeply nested captures parse and run without recursion.
  const std::string nested = std::string(100000, '(') + "a" + std::string(100000, ')');
  const FindResult deep = Find(nested, "a", 0, -1);
  ASSERT_FALSE(deep.Err) << deep.Err->Text();
  ASSERT_EQ(deep.Matches.size(), 1u);
  EXPECT_EQ(deep.Matches[0].CaptureLength(), 200002u);
  const std::string unclosed(200000, '(');
  EXPECT_EQ(Find(unclosed, "a", 0, -1).Err->Text(), "unfinished capture at EOS");
  // Linear work takes seconds even under a sanitizer; a walk that revisits
  // states over a million characters would take hours.
  const auto took = ThreadTime() - started;
  EXPECT_LT(took, std::chrono::seconds(120));
}

}  // namespace
}  // namespace oa::oam
