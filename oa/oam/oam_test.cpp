#include "oa/oam/oam.h"

#include <time.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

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

// A plain recursive matcher over the pattern text, written apart from the
// machine: the reference the machine's searches are checked against.
class Reference {
 public:
  Reference(std::string_view p, std::string_view s) : p_(p), s_(s) {}

  // Every match as Show writes it.
  std::string All() {
    std::string out;
    const bool anchored = !p_.empty() && p_[0] == '^';
    const std::size_t p0 = anchored ? 1 : 0;
    for (std::size_t start = 0; start <= s_.size();) {
      caps_.clear();
      const long end = match(static_cast<long>(start), p0);
      std::size_t next = start + 1;
      if (end >= 0) {
        if (!out.empty()) out += "; ";
        out += std::to_string(start) + "-" + std::to_string(end);
        for (const Cap& c : caps_) {
          out += c.pos ? " @" + std::to_string(c.start + 1) : " " + std::to_string(c.start) + "-" + std::to_string(c.len + c.start);
        }
        if (static_cast<std::size_t>(end) > next) next = static_cast<std::size_t>(end);
      }
      if (anchored) break;
      start = next;
    }
    return out;
  }

 private:
  struct Cap {
    long start;
    long len;  // -1 while open
    bool pos;
  };

  // Where the class at p ends.
  std::size_t classEnd(std::size_t p) const {
    if (p_[p] == '%') return p + 2;
    if (p_[p] == '[') {
      ++p;
      if (p_[p] == '^') ++p;
      do {
        if (p_[p] == '%') ++p;
        ++p;
      } while (p_[p] != ']');
      return p + 1;
    }
    return p + 1;
  }

  static bool single(char cl, unsigned char c) {
    bool m;
    switch (std::tolower(static_cast<unsigned char>(cl))) {
      case 'a': m = std::isalpha(c); break;
      case 'c': m = std::iscntrl(c); break;
      case 'd': m = std::isdigit(c); break;
      case 'l': m = std::islower(c); break;
      case 'p': m = std::ispunct(c) || std::isdigit(c); break;  // the digits too
      case 's': m = std::isspace(c); break;
      case 'u': m = std::isupper(c); break;
      case 'w': m = std::isalnum(c); break;
      case 'x': m = std::isxdigit(c); break;
      case 'z': m = c == 0; break;
      default: return static_cast<unsigned char>(cl) == c;
    }
    return std::isupper(static_cast<unsigned char>(cl)) ? !m : m;
  }

  bool inSet(std::size_t p, std::size_t end, unsigned char c) const {
    bool negate = false;
    ++p;  // the '['
    if (p_[p] == '^') {
      negate = true;
      ++p;
    }
    for (; p < end - 1; ++p) {
      if (p_[p] == '%') {
        ++p;
        if (single(p_[p], c)) return !negate;
      } else if (p + 2 < end - 1 && p_[p + 1] == '-') {
        if (static_cast<unsigned char>(p_[p]) <= c && c <= static_cast<unsigned char>(p_[p + 2])) return !negate;
        p += 2;
      } else if (static_cast<unsigned char>(p_[p]) == c) {
        return !negate;
      }
    }
    return negate;
  }

  bool one(long i, std::size_t p, std::size_t ep) const {
    if (i >= static_cast<long>(s_.size())) return false;
    const auto c = static_cast<unsigned char>(s_[static_cast<std::size_t>(i)]);
    switch (p_[p]) {
      case '.': return true;
      case '%': return single(p_[p + 1], c);
      case '[': return inSet(p, ep, c);
      default: return static_cast<unsigned char>(p_[p]) == c;
    }
  }

  long match(long i, std::size_t p) {
    if (p == p_.size()) return i;
    switch (p_[p]) {
      case '(': {
        const bool pos = p + 1 < p_.size() && p_[p + 1] == ')';
        caps_.push_back({i, pos ? 0 : -1, pos});
        const long r = match(i, p + (pos ? 2 : 1));
        if (r < 0) caps_.pop_back();
        return r;
      }
      case ')': {
        std::size_t k = caps_.size();
        while (caps_[--k].len != -1) {}
        caps_[k].len = i - caps_[k].start;
        const long r = match(i, p + 1);
        if (r < 0) caps_[k].len = -1;
        return r;
      }
      case '$':
        if (p + 1 == p_.size()) return i == static_cast<long>(s_.size()) ? i : -1;
        break;
      case '%':
        if (p_[p + 1] == 'b') {
          const char open = p_[p + 2], close = p_[p + 3];
          if (i >= static_cast<long>(s_.size()) || s_[static_cast<std::size_t>(i)] != open) return -1;
          int depth = 1;
          for (long q = i + 1; q < static_cast<long>(s_.size()); ++q) {
            const char c = s_[static_cast<std::size_t>(q)];
            if (c == close) {
              if (--depth == 0) return match(q + 1, p + 4);
            } else if (c == open) {
              ++depth;
            }
          }
          return -1;
        }
        if (std::isdigit(static_cast<unsigned char>(p_[p + 1]))) {
          const Cap& c = caps_[static_cast<std::size_t>(p_[p + 1] - '1')];
          const auto len = static_cast<std::size_t>(c.len);
          if (s_.substr(static_cast<std::size_t>(i)).substr(0, len) != s_.substr(static_cast<std::size_t>(c.start), len) ||
              static_cast<std::size_t>(i) + len > s_.size()) {
            return -1;
          }
          return match(i + static_cast<long>(len), p + 2);
        }
        break;
      default: break;
    }
    const std::size_t ep = classEnd(p);
    const char rep = ep < p_.size() ? p_[ep] : '\0';
    switch (rep) {
      case '?': {
        if (one(i, p, ep)) {
          const long r = match(i + 1, ep + 1);
          if (r >= 0) return r;
        }
        return match(i, ep + 1);
      }
      case '*':
      case '+': {
        long n = 0;
        while (one(i + n, p, ep)) ++n;
        for (; n >= (rep == '+' ? 1 : 0); --n) {
          const long r = match(i + n, ep + 1);
          if (r >= 0) return r;
        }
        return -1;
      }
      case '-':
        for (;;) {
          const long r = match(i, ep + 1);
          if (r >= 0) return r;
          if (!one(i, p, ep)) return -1;
          ++i;
        }
      default: return one(i, p, ep) ? match(i + 1, ep) : -1;
    }
  }

  std::string_view p_, s_;
  std::vector<Cap> caps_;
};

// A random pattern of every construct, each capture closed before a
// back-reference names it, and a subject over the same few bytes.
std::string RandomPattern(std::mt19937& rng) {
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  static const char* const kClasses[] = {"a", "b", "(", ")", " ", "1", ".", "%a", "%d", "%s", "%w", "%p", "%A",
                                         "%S", "%%", "%.", "[ab]", "[^a]", "[a-c]", "[%d ]", "[^%s(]", "[b-]", "x"};
  std::string out;
  if (pick(6) == 0) out += '^';
  int open = 0, closed = 0;
  const int items = 1 + pick(6);
  for (int k = 0; k < items; ++k) {
    switch (pick(10)) {
      case 0:
        out += '(';
        ++open;
        break;
      case 1:
        if (open > 0) {
          out += ')';
          --open;
          ++closed;
        }
        break;
      case 2: out += "()"; ++closed; break;
      case 3: out += pick(2) == 0 ? "%b()" : "%baa"; break;
      case 4:
        if (closed > 0 && open == 0) out += "%" + std::to_string(1 + pick(closed));
        break;
      default:
        out += kClasses[pick(std::size(kClasses))];
        if (pick(2) == 0) out += "*+-?"[pick(4)];
    }
  }
  for (; open > 0; --open) out += ')';
  if (pick(5) == 0) out += '$';
  return out;
}

// The machine (with its runs scanned in one loop, its failure memo and its
// first-byte skips) finds what a plain recursive matcher finds.
TEST(Find, AgreesWithAPlainRecursiveMatcher) {
  std::mt19937 rng(20261217);
  int compared = 0;
  for (int k = 0; k < 600; ++k) {
    const std::string pattern = RandomPattern(rng);
    for (int j = 0; j < 12; ++j) {
      std::string subject;
      const int len = static_cast<int>(rng() % 14);
      for (int b = 0; b < len; ++b) subject += "aab() 1x.%"[rng() % 10];
      const FindResult r = Find(pattern, subject, 0, -1);
      // Captures numbered out of order ("%2" before capture 2 closed,
      // when nested) are left to the table tests.
      if (r.Err) continue;
      ++compared;
      ASSERT_EQ(Show(r), Reference(pattern, subject).All()) << "pattern '" << pattern << "' on '" << subject << "'";
    }
  }
  EXPECT_GT(compared, 5000);
  // Long runs, tried from many starts, once the memo is on.
  const std::string longer = std::string(2500, 'a') + "b" + std::string(500, 'a') + "(ab)";
  for (const char* pattern : {"a*b", "%a+%(", "a-b", "(a+)a*(b)", ".-%b()$", "a*%(", "[ab]+%(a", "a?a+b", "a+%)$"}) {
    ASSERT_EQ(Show(Find(pattern, longer, 0, -1)), Reference(pattern, longer).All()) << pattern;
  }
}

}  // namespace
}  // namespace oa::oam
