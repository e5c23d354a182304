/*
 * Runs Sort through lValueArraySorter and ByNumber and compares the outcome with std::sort, first
 * for consistent orders and then for comparators that contradict themselves, fail part way or
 * change the list. Inputs come from fixed-seed generators, so a failing size or case repeats on
 * the next run. Where an order is inconsistent or an error cuts the sort short, no particular
 * arrangement is expected; the tests check instead that the elements are still a permutation of
 * the input and which error came back. Only the last test collects garbage while sorting, and it
 * roots its list for that.
 */
#include "oa/value/oasort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "oa/value/oalist.h"
#include "oa/value/oavalue_testenv.h"

namespace oa {
namespace {

using valuetest::N;

LOAList* ListOf(Heap& heap, const std::vector<double>& xs) {
  LOAList* t = LOAList::NewOAList(heap);
  for (double x : xs) t->Append(N(x));
  return t;
}

// The first n slots as numbers (nil as NaN).
std::vector<double> Slots(const LOAList& t, std::size_t n) {
  // A nil becomes NaN, and NaN equals nothing, so an unexpected nil slot makes the vector
  // comparisons in the tests fail. A list with fewer than n slots gives a shorter vector, which
  // fails them too.
  std::vector<double> out;
  for (std::size_t i = 0; i < n && i < t.SlotCount(); ++i) {
    out.push_back(t.GetSlot(i).Type() == LValueType::kNumber ? t.GetSlot(i).num() : std::nan(""));
  }
  return out;
}

std::vector<double> Sorted(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs;
}

std::vector<double> RandomNumbers(std::mt19937& rng, std::size_t n) {
  std::vector<double> xs;
  // The + 1 keeps the divisor above zero when n is 1. For n = 1000 the values lie in 0 to 500, so
  // repeats are certain.
  for (std::size_t i = 0; i < n; ++i) xs.push_back(static_cast<double>(rng() % (n / 2 + 1)));  // with repeats
  return xs;
}

bool IsInvalidOrder(const core::Error& e) { return e.text() == kInvalidOrderFunction; }

TEST(Sort, OrdersLikeTheLanguagesLessThan) {
  Heap heap;
  LOAList* t = ListOf(heap, {3, 1, 2});
  lValueArraySorter plain(*t, nullptr);
  ASSERT_TRUE(Sort(plain));
  EXPECT_EQ(Slots(*t, 3), (std::vector<double>{1, 2, 3}));

  LOAList* s = LOAList::NewOAList(heap);
  // Bytes compare as unsigned, so "\xff" must come last; a signed char comparison would move it
  // before the letters. "B" precedes "a" by byte value, and "a" precedes "ab" as its prefix.
  for (const char* x : {"b", "B", "a", "ab", "", "\xff"}) s->Append(LStringValue(heap, x));
  lValueArraySorter by_bytes(*s, nullptr);
  ASSERT_TRUE(Sort(by_bytes));
  std::vector<std::string> got;
  for (std::size_t i = 0; i < s->SlotCount(); ++i) got.push_back(s->GetSlot(i).String());
  EXPECT_EQ(got, (std::vector<std::string>{"", "B", "a", "ab", "b", "\xff"}));

  // Each row holds a pair primitiveLessThan refuses, even two bools. In the second row insertion
  // compares slot 2 with slot 1 first, so the nil is the left operand and the text is "attempt to
  // compare nil with num".
  const struct {
    std::vector<LValue> values;
    std::vector<std::string> errors;  // either, by the order the comparison is reached in
  } bad[] = {
      {{N(1), LStringValue(heap, "x")}, {"attempt to compare num with str", "attempt to compare str with num"}},
      {{N(1), N(2), LNil, N(0)}, {"attempt to compare nil with num", "attempt to compare num with nil"}},
      {{LTrue, LFalse}, {"attempt to compare bool with bool"}},
  };
  for (const auto& b : bad) {
    LOAList* m = LOAList::NewOAList(heap);
    for (const LValue& v : b.values) m->Append(v);
    lValueArraySorter sorter(*m, nullptr);
    auto r = Sort(sorter);
    ASSERT_FALSE(r);
    EXPECT_NE(std::find(b.errors.begin(), b.errors.end(), r.error().text()), b.errors.end()) << r.error().text();
  }
}

TEST(Sort, MatchesAReferenceSortAtEverySize) {
  std::mt19937 rng(7);
  Heap heap;
  std::vector<std::size_t> sizes;
  // These sizes cover the early return for 0 and 1, insertion alone up to 12, and partitioning
  // from 13 on.
  for (std::size_t n = 0; n <= 70; ++n) sizes.push_back(n);
  sizes.insert(sizes.end(), {100, 1000, 20000});
  for (std::size_t n : sizes) {
    const std::vector<double> xs = RandomNumbers(rng, n);
    LOAList* t = ListOf(heap, xs);
    lValueArraySorter plain(*t, nullptr);
    ASSERT_TRUE(Sort(plain)) << n;
    EXPECT_EQ(Slots(*t, n), Sorted(xs)) << n;

    // A compare function: descending.
    lValueArraySorter desc(*t, [](const LValue& a, const LValue& b) -> core::Result<bool> { return a.num() > b.num(); });
    ASSERT_TRUE(Sort(desc)) << n;
    std::vector<double> want = Sorted(xs);
    std::reverse(want.begin(), want.end());
    EXPECT_EQ(Slots(*t, n), want) << n;

    std::vector<double> plain_xs = xs;
    ByNumber up(plain_xs);
    ASSERT_TRUE(Sort(up));
    EXPECT_EQ(plain_xs, Sorted(xs)) << n;
    // Starts from the ascending result that the sort above left in plain_xs, so this is also a run
    // over reversed input.
    ByNumber down(plain_xs, true);
    ASSERT_TRUE(Sort(down));
    EXPECT_EQ(plain_xs, want) << n;
  }
  // Sorted, reversed and constant inputs stay within O(n log n) comparisons.
  for (int shape = 0; shape < 3; ++shape) {
    std::vector<double> xs(50000);
    // Shape 0 ascends, 1 descends and 2 is constant. With equal elements Less is false both ways,
    // so both partition scans stop at every step and the split falls near the middle.
    for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = shape == 0 ? i : shape == 1 ? -double(i) : 1;
    LOAList* t = ListOf(heap, xs);
    std::size_t calls = 0;
    lValueArraySorter counting(*t, [&](const LValue& a, const LValue& b) -> core::Result<bool> {
      ++calls;
      return a.num() < b.num();
    });
    ASSERT_TRUE(Sort(counting));
    EXPECT_EQ(Slots(*t, xs.size()), Sorted(xs));
    // The bound is 3,200,000 calls: 50000 elements times 16, just above log2(50000), with a factor
    // of 4 to spare. Quadratic behaviour would need over a billion.
    EXPECT_LT(calls, 50000u * 16 * 4) << shape;
  }
}

TEST(Sort, NaNsInNumberArraysEndInSomeOrder) {
  // Sixteen values are enough to reach Partition. A NaN is less than nothing and nothing is less
  // than it, so both scans stop there instead of running out of range, and Sort must succeed.
  std::vector<double> xs = {3, std::nan(""), 1, 2, std::nan(""), 0, 5, 4, 9, 8, 7, 6, 11, 10, std::nan(""), 12};
  ByNumber by(xs);
  ASSERT_TRUE(Sort(by));
  EXPECT_EQ(std::count_if(xs.begin(), xs.end(), [](double x) { return std::isnan(x); }), 3);
  EXPECT_EQ(xs.size(), 16u);
}

// Inconsistent orders: every run ends, only positions inside the list are
// touched (the address sanitizer watches), the list keeps its elements,
// and a contradiction the sort notices is the invalid-order error.
TEST(Sort, InconsistentComparators) {
  std::mt19937 rng(11);
  Heap heap;
  std::uint64_t state = 1;
  const struct {
    const char* name;
    lValueArraySorter::Compare fn;
  } comparators[] = {
      {"always true", [](const LValue&, const LValue&) -> core::Result<bool> { return true; }},
      {"always false", [](const LValue&, const LValue&) -> core::Result<bool> { return false; }},
      {"less or equal", [](const LValue& a, const LValue& b) -> core::Result<bool> { return a.num() <= b.num(); }},
      {"coin", [&](const LValue&, const LValue&) -> core::Result<bool> {
         // The state is captured by reference, so the sequence runs on across sizes although the
         // sorter holds a copy of the function. A high bit is returned because the low bits of
         // such a generator repeat after short periods.
         state = state * 6364136223846793005ULL + 1442695040888963407ULL;
         return (state >> 33) & 1;
       }},
  };
  int invalid = 0;
  for (const auto& c : comparators) {
    for (std::size_t n : {2u, 5u, 12u, 13u, 14u, 50u, 1000u, 30000u}) {
      const std::vector<double> xs = RandomNumbers(rng, n);
      LOAList* t = ListOf(heap, xs);
      lValueArraySorter sorter(*t, c.fn);
      auto r = Sort(sorter);
      if (!r) {
        EXPECT_TRUE(IsInvalidOrder(r.error())) << c.name << " " << r.error().text();
        ++invalid;
      }
      // Sorting both sides first makes this a check for lost or duplicated elements, whether or
      // not Sort failed.
      EXPECT_EQ(Sorted(Slots(*t, n)), Sorted(xs)) << c.name << " " << n;
      EXPECT_EQ(t->SlotCount(), n);
    }
  }
  EXPECT_GT(invalid, 0);
  // Always true over a range too long for insertion is noticed every time.
  LOAList* t = ListOf(heap, RandomNumbers(rng, 100));
  // Entry 0 must stay the always-true comparator: the upward scan then never stops before hi, and
  // Partition reports the invalid order.
  lValueArraySorter always(*t, comparators[0].fn);
  auto r = Sort(always);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsInvalidOrder(r.error()));
}

TEST(Sort, RaisingComparatorEndsTheSortWithItsError) {
  std::mt19937 rng(5);
  Heap heap;
  const core::Error raised = core::Error::New("script error: boom");
  // Counts the calls that succeed before the failing one, so 0 fails on the very first. Sorting
  // 2000 elements must take more than 5000 comparisons for the last case to raise at all.
  for (int after : {0, 1, 10, 500, 5000}) {
    const std::vector<double> xs = RandomNumbers(rng, 2000);
    LOAList* t = ListOf(heap, xs);
    int calls = 0;
    lValueArraySorter sorter(*t, [&](const LValue& a, const LValue& b) -> core::Result<bool> {
      if (calls++ == after) return raised;
      return a.num() < b.num();
    });
    auto r = Sort(sorter);
    ASSERT_FALSE(r) << after;
    EXPECT_TRUE(r.error().same(raised)) << after;
    EXPECT_EQ(calls, after + 1);  // at once: no comparison after the error
    EXPECT_EQ(Sorted(Slots(*t, xs.size())), Sorted(xs)) << after;
  }
}

// Compare functions that change the list being sorted, with the collector
// running inside them: the sort reads every slot afresh and never holds a
// value across a call.
TEST(Sort, ListChangingComparators) {
  std::mt19937 rng(3);
  const struct {
    const char* name;
    int action;  // 0 grow, 1 shrink, 2 overwrite with fresh strings, 3 clear to nil
  } cases[] = {{"grows", 0}, {"shrinks", 1}, {"overwrites", 2}, {"clears", 3}};
  for (const auto& c : cases) {
    for (std::size_t n : {10u, 40u, 1000u}) {
      Heap heap;
      LOAList* t = LOAList::NewOAList(heap);
      // Keeps the list and its strings alive through the Collect calls made inside the comparator.
      Rooted root(heap, LValue(t));
      for (std::size_t i = 0; i < n; ++i) t->Append(LStringValue(heap, std::to_string(rng() % 1000)));
      int calls = 0;
      lValueArraySorter sorter(*t, [&](const LValue& a, const LValue& b) -> core::Result<bool> {
        // The values arrive as a caller would root them; copy their text
        // before the list (and the collector) may drop them.
        const std::string x = a.String(), y = b.String();
        ++calls;
        switch (c.action) {
          case 0:
            // Growth stops once the list has four times its first size. The sorter fixed its
            // length when constructed, so the appended slots are never sorted.
            if (t->SlotCount() < 4 * n) {
              for (int k = 0; k < 5; ++k) t->Append(LStringValue(heap, "grown"));
            }
            break;
          case 1:
            if (calls % 7 == 0) t->Remove(-1);
            break;
          case 2:
            t->SetSlot(rng() % t->SlotCount(), LStringValue(heap, std::to_string(rng() % 1000)));
            break;
          case 3:
            // Slot numbers start at 0 while this index starts at 1, hence the + 1.
            t->RawSetInt(static_cast<std::int64_t>(rng() % t->SlotCount()) + 1, LNil);
            break;
        }
        if (calls % 8 == 0) heap.Collect();
        return x < y;
      });
      auto r = Sort(sorter);
      if (!r) {
        EXPECT_TRUE(IsInvalidOrder(r.error())) << c.name << " " << r.error().text();
      }
      if (c.action == 1) {
        // Shrinking must always be caught. Even with n = 10, insertion has made at least 8 calls
        // before it reaches slot 9, and the seventh has already removed an element.
        EXPECT_FALSE(r) << c.name << " " << n;
      } else {
        EXPECT_GE(t->SlotCount(), n) << c.name;
      }
      for (std::size_t i = 0; i < t->SlotCount(); ++i) (void)t->GetSlot(i).String();  // all still alive
    }
  }
}

}  // namespace
}  // namespace oa
