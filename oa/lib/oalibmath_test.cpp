#include "oa/lib/oalibmath.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "oa/lib/oalib_testenv.h"

namespace oa {
namespace {

using libtest::RunScript;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(IntegerFunctions, FactorialWrapsModulo2To64) {
  struct Case {
    std::int64_t n;
    std::int64_t want;
  };
  const Case cases[] = {
      {kMin, 1},
      {-3, 1},
      {0, 1},
      {1, 1},
      {5, 120},
      {20, 2432902008176640000},   // the last exact one
      {21, -4249290049419214848},  // 21! - 2 * 2^64 - 2^64
      {25, 7034535277573963776},
      {64, kMin},  // 63 factors of two: 2^63 times an odd number
      {65, kMin},
      {66, 0},  // 64 factors of two
      {std::numeric_limits<std::int64_t>::max(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(factorial(c.n), c.want) << c.n;
}

TEST(IntegerFunctions, FibonacciWrapsModulo2To64) {
  struct Case {
    std::int64_t n;
    std::int64_t want;
  };
  const Case cases[] = {
      {kMin, kMin}, {-4, -4}, {0, 0}, {1, 1}, {2, 1}, {10, 55},
      {92, 7540113804746346429},    // the last that fits
      {93, -6246583658587674878},   // 12200160415121876738 - 2^64
      {94, 1293530146158671551},    // F(92) + F(93), wrapped
  };
  for (const Case& c : cases) EXPECT_EQ(fibonacci(c.n), c.want) << c.n;
  // Against plain wrapped addition, far past the limit.
  std::uint64_t a = 0, b = 1;
  for (std::int64_t n = 0; n <= 2000; ++n) {
    ASSERT_EQ(fibonacci(n), static_cast<std::int64_t>(a)) << n;
    const std::uint64_t next = a + b;
    a = b;
    b = next;
  }
  (void)fibonacci(std::numeric_limits<std::int64_t>::max());  // ends at once
}

TEST(IntegerFunctions, ScriptArgumentsAreTruncated) {
  LStateHandle L = NewState();
  EXPECT_EQ(RunScript(*L, "return fact(20) == 2432902008176640000, fact(21) < 0, fact(0.5), fact(-3), fact(5.9)"),
            "true, true, 1, 1, 120");
  EXPECT_EQ(RunScript(*L, "return fib(10.9), fib(-4), fib(0/0) == fact(65), fib(92) == 7540113804746346429"),
            "55, -4, true, true");
  EXPECT_EQ(RunScript(*L, "return fact('5')"), "error: t.oa:1: invalid argument #1 to fact (num expected, got str)");
}

// The generator is one per process: states share it, and its sequence from
// a seed is fixed.
TEST(RandomNumbers, SeededSequenceIsSharedByEveryState) {
  LStateHandle A = NewState();
  LStateHandle B = NewState();
  const std::string draws = "return random(1, 1000), random(1, 1000), random(1, 1000), random(1, 1000), random(6)";
  RunScript(*A, "randomseed(42)");
  const std::string first = RunScript(*A, draws);
  EXPECT_EQ(first, "407, 825, 451, 663, 6");
  RunScript(*B, "randomseed(42)");
  EXPECT_EQ(RunScript(*B, draws), first);
  // A draw in one state advances the other's sequence.
  RunScript(*A, "randomseed(42)");
  RunScript(*B, "random()");
  EXPECT_NE(RunScript(*A, draws), first);
  RunScript(*A, "randomseed(1)");
  EXPECT_EQ(RunScript(*A, "return random(), random(100)"), "0.13387664401253263, 63");
  // A seed is truncated like every integer argument.
  RunScript(*A, "randomseed(42.9)");
  EXPECT_EQ(RunScript(*B, draws), first);
}

TEST(RandomNumbers, Ranges) {
  LStateHandle L = NewState();
  RunScript(*L, "randomseed(7)");
  // Each of 1, 2, 3 about a third of 30000 draws; the limits are ~7 sigma.
  EXPECT_EQ(RunScript(*L, "dcl c = {0, 0, 0} for i = 1, 30000 do dcl r = random(3) c[r] = c[r] + 1 end"
                          " dcl ok = true for i = 1, 3 do ok = ok and c[i] > 9400 and c[i] < 10600 end return ok, #c"),
            "true, 3");
  EXPECT_EQ(RunScript(*L, "dcl lo, hi = 1, 0 for i = 1, 2000 do dcl r = random() if r < lo then lo = r end"
                          " if r > hi then hi = r end end return lo >= 0, lo < 0.01, hi < 1, hi > 0.99"),
            "true, true, true, true");
  EXPECT_EQ(RunScript(*L, "return random(1), random(5, 5), random(-3, -3)"), "1, 5, -3");
  EXPECT_EQ(RunScript(*L, "dcl ok = true for i = 1, 200 do dcl r = random(2, 4, 99) ok = ok and r >= 2 and r <= 4"
                          " and r == floor(r) end return ok"),
            "true");
  // Nearly the whole 64-bit range as one interval (2^63 itself is out of
  // range and would read as -2^63).
  EXPECT_EQ(RunScript(*L, "dcl lo, hi = 0, 0 for i = 1, 100 do dcl r = random(-9223372036854775808, 9223372036854774784)"
                          " lo, hi = min(lo, r), max(hi, r) end return lo < -1e18, hi > 1e18"),
            "true, true");
  EXPECT_EQ(RunScript(*L, "return random(0)"), "error: t.oa:1: invalid argument #1 to random (interval is empty)");
  EXPECT_EQ(RunScript(*L, "return random(5, 4)"), "error: t.oa:1: invalid argument #2 to random (interval is empty)");
  EXPECT_EQ(RunScript(*L, "return random('2')"), "error: t.oa:1: invalid argument #1 to random (num expected, got str)");
  EXPECT_EQ(RunScript(*L, "return randomseed()"),
            "error: t.oa:1: invalid argument #1 to randomseed (num expected, got nil)");
}

}  // namespace
}  // namespace oa
