/*
 * Implements the numeric procs as functions that read checked arguments from the LState, push
 * their results and return how many they pushed. The kMathProcs table ties script names to them,
 * and mathLibProcs hands it out. The statistics procs collect their arguments through statArgs and
 * pass the vector to helpers that rely on it not being empty. The random procs share one
 * generator, and each draw or reseed holds its mutex. Integer work is done in unsigned 64-bit
 * arithmetic, where wrapping is defined, and becomes a double only when pushed.
 */
#include "oa/lib/oalibmath.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <random>
#include <string_view>
#include <vector>

#include "oa/value/oasort.h"
#include "oa/vm/oaarith.h"

namespace oa {

namespace {

constexpr double kPi = 3.141592653589793;
// 1 / ln 10 as the quotient of doubles 1 / log(10), one unit in the last
// place below the double nearest to it: log10 multiplies by it, so
// log10(1000) is 2.9999999999999996, not 3.
constexpr double kInvLn10 = 0x1.bcb7b1526e50dp-2;

// F is a template argument, so each instantiation is a plain function that fits a table row. The
// wrappers below give F one exact signature, which the overloaded std functions lack.
template <double (*F)(double)>
int unary(LState& L) {
  return PushNumber(L, F(CheckNumber(L, 1)));
}

double absOf(double x) { return std::fabs(x); }
double acosOf(double x) { return std::acos(x); }
double asinOf(double x) { return std::asin(x); }
double atanOf(double x) { return std::atan(x); }
double ceilOf(double x) { return std::ceil(x); }
double cosOf(double x) { return std::cos(x); }
double coshOf(double x) { return std::cosh(x); }
double degOf(double x) { return (180 * x) / kPi; }
double expOf(double x) { return std::exp(x); }
double floorOf(double x) { return std::floor(x); }
// Arguments outside the domain raise nothing: log(0) is minus infinity, and log(-1) or sqrt(-1) is
// NaN.
double logOf(double x) { return std::log(x); }
double log10Of(double x) { return std::log(x) * kInvLn10; }
double radOf(double x) { return (kPi * x) / 180; }
double sinOf(double x) { return std::sin(x); }
double sinhOf(double x) { return std::sinh(x); }
double sqrtOf(double x) { return std::sqrt(x); }
double tanOf(double x) { return std::tan(x); }
double tanhOf(double x) { return std::tanh(x); }

int mathAtan2(LState& L) { return PushNumber(L, std::atan2(CheckNumber(L, 1), CheckNumber(L, 2))); }
// The result keeps the sign of the first argument: fmod(-5, 3) is -2.
int mathFmod(LState& L) { return PushNumber(L, std::fmod(CheckNumber(L, 1), CheckNumber(L, 2))); }
int mathMod(LState& L) { return PushNumber(L, oaModulo(CheckNumber(L, 1), CheckNumber(L, 2))); }
int mathPow(LState& L) { return PushNumber(L, std::pow(CheckNumber(L, 1), CheckNumber(L, 2))); }

int mathLdexp(LState& L) {
  const double x = CheckNumber(L, 1);
  // Exponents beyond these already give zero or an infinity for every
  // finite x; the clamp keeps the conversion to int defined.
  const std::int64_t e = std::clamp<std::int64_t>(CheckInt(L, 2), -65536, 65536);
  return PushNumber(L, std::ldexp(x, static_cast<int>(e)));
}

int mathFrexp(LState& L) {
  const double x = CheckNumber(L, 1);
  int e = 0;
  // std::frexp leaves the exponent unspecified for infinities and NaN, so those bypass it and
  // report 0. Otherwise x is m * 2^e with |m| from 0.5 up to but excluding 1: 8 gives 0.5 and 4.
  const double m = x == 0 || !std::isfinite(x) ? x : std::frexp(x, &e);
  PushNumber(L, m);
  return 1 + PushNumber(L, e);
}

int mathModf(LState& L) {
  const double x = CheckNumber(L, 1);
  // std::modf would give a zero fraction for an infinity; here the fraction is NaN.
  if (std::isinf(x)) {
    PushNumber(L, x);
    return 1 + PushNumber(L, std::nan(""));
  }
  double whole = 0;
  const double frac = std::modf(x, &whole);
  PushNumber(L, whole);
  return 1 + PushNumber(L, frac);
}

// The wrapped integer is rounded to a double, so results beyond 2^53 may lose their low digits.
int mathFact(LState& L) { return PushNumber(L, static_cast<double>(factorial(CheckInt(L, 1)))); }
int mathFib(LState& L) { return PushNumber(L, static_cast<double>(fibonacci(CheckInt(L, 1)))); }

// ---- random numbers ----

// The process's one generator; a fresh process starts from seed 1.
struct Generator {
  std::mutex mu;
  // The C++ standard fixes this engine's output, so a given seed yields the same sequence on every
  // platform.
  std::mt19937_64 engine{1};
};
Generator& generator() {
  static Generator g;
  return g;
}

// A uniform integer from 0 to span inclusive (by rejection, so every value
// is equally likely).
std::uint64_t drawUpTo(std::uint64_t span) {
  Generator& g = generator();
  const std::lock_guard lock(g.mu);
  // For the full span, span + 1 would wrap to 0 and the modulo below would divide by zero.
  if (span == UINT64_MAX) return g.engine();
  const std::uint64_t range = span + 1;
  // Dropping the lowest 2^64 mod range values leaves a multiple of range. For range 3 that is one
  // value: x = 0 is redrawn, and the other 2^64 - 1 split evenly.
  const std::uint64_t reject = (0 - range) % range;  // 2^64 mod range
  for (;;) {
    const std::uint64_t x = g.engine();
    if (x >= reject) return x % range;
  }
}

double drawUnit() {
  Generator& g = generator();
  const std::lock_guard lock(g.mu);
  // The top 53 bits fit a double exactly, so the result runs from 0 to 1 - 2^-53 and never reaches
  // 1.
  return static_cast<double>(g.engine() >> 11) * 0x1p-53;
}

int mathRandom(LState& L) {
  const std::int64_t top = GetTop(L);
  if (top == 0) return PushNumber(L, drawUnit());
  std::int64_t lo = 1;
  std::int64_t hi = 0;
  if (top == 1) {
    hi = CheckInt(L, 1);
    if (hi < 1) ArgError(L, 1, "interval is empty");
  } else {
    lo = CheckInt(L, 1);
    hi = CheckInt(L, 2);
    if (hi < lo) ArgError(L, 2, "interval is empty");
  }
  // Unsigned, because hi - lo can exceed the signed range. The sum below wraps back the same way:
  // lo = -3 plus a draw of 2 gives -1.
  const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  const auto r = static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + drawUpTo(span));
  return PushNumber(L, static_cast<double>(r));
}

int mathRandomseed(LState& L) {
  const auto seed = static_cast<std::uint64_t>(CheckInt64(L, 1));
  Generator& g = generator();
  const std::lock_guard lock(g.mu);
  g.engine.seed(seed);
  return 0;
}

// ---- statistics ----

// The arguments as nums, in order; "<proc> no arguments" without any.
std::vector<double> statArgs(LState& L, std::string_view proc) {
  const std::int64_t n = GetTop(L);
  if (n == 0) L.RaiseError("%s no arguments", proc);
  std::vector<double> xs;
  xs.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 1; i <= n; ++i) xs.push_back(CheckNumber(L, i));
  return xs;
}

double maxOf(const std::vector<double>& xs) {
  // Comparisons with NaN are false, so a NaN counts only in first place: max(1, 0/0) is 1, but
  // max(0/0, 1) is NaN. minOf behaves alike.
  double m = xs.front();
  for (const double x : xs) {
    if (m < x) m = x;
  }
  return m;
}

double minOf(const std::vector<double>& xs) {
  double m = xs.front();
  for (const double x : xs) {
    if (m > x) m = x;
  }
  return m;
}

double sumOf(const std::vector<double>& xs) {
  double s = 0;
  for (const double x : xs) s += x;
  return s;
}

double sampleVariance(const std::vector<double>& xs) {
  double s1 = 0;
  double s2 = 0;
  for (const double x : xs) {
    s1 += x;
    s2 += x * x;
  }
  const auto n = static_cast<double>(xs.size());
  // For 1, 2, 3 the sums are 6 and 14, so (14 - 36 / 3) / 2 = 1. A single finite argument gives 0
  // / 0, which is NaN.
  return (s2 - s1 * s1 / n) / (n - 1);
}

void sortNumbers(LState& L, std::vector<double>& xs, bool descending) {
  ByNumber by(xs, descending);
  if (auto sorted = Sort(by); !sorted) L.RaiseError(sorted.error().text());
}

int mathMax(LState& L) { return PushNumber(L, maxOf(statArgs(L, "max"))); }
int mathMin(LState& L) { return PushNumber(L, minOf(statArgs(L, "min"))); }
int mathSum(LState& L) { return PushNumber(L, sumOf(statArgs(L, "sum"))); }

int mathMean(LState& L) {
  const std::vector<double> xs = statArgs(L, "mean");
  return PushNumber(L, sumOf(xs) / static_cast<double>(xs.size()));
}

int mathRms(LState& L) {
  double s2 = 0;
  const std::vector<double> xs = statArgs(L, "rms");
  for (const double x : xs) s2 += x * x;
  return PushNumber(L, std::sqrt(s2 / static_cast<double>(xs.size())));
}

int mathRange(LState& L) {
  const std::vector<double> xs = statArgs(L, "range");
  return PushNumber(L, maxOf(xs) - minOf(xs));
}

int mathVariance(LState& L) { return PushNumber(L, sampleVariance(statArgs(L, "variance"))); }
int mathStdDev(LState& L) { return PushNumber(L, std::sqrt(sampleVariance(statArgs(L, "stddev")))); }

int mathMedian(LState& L) {
  std::vector<double> xs = statArgs(L, "median");
  if (xs.size() == 1) return PushNumber(L, xs[0]);
  sortNumbers(L, xs, false);
  const std::size_t n = xs.size();
  // Four sorted values 1, 2, 3, 10 average indexes 1 and 2, giving 2.5; five values take index 2.
  return PushNumber(L, n % 2 == 1 ? xs[n / 2] : (xs[n / 2 - 1] + xs[n / 2]) * 0.5);
}

int mathMode(LState& L) {
  std::vector<double> xs = statArgs(L, "mode");
  if (xs.size() == 1) return PushNumber(L, xs[0]);
  // Runs of equal values from the largest down; only a strictly longer run
  // replaces the best, so a tie goes to the larger value.
  sortNumbers(L, xs, true);
  std::size_t bestLen = 0;
  double best = xs[0];
  std::size_t runLen = 1;
  // Running i up to xs.size() closes the last run too. For 1, 2, 2, 1 the order is 2, 2, 1, 1: i =
  // 2 records 2 with length 2, and i = 4 finds no longer run.
  for (std::size_t i = 1; i <= xs.size(); ++i) {
    if (i < xs.size() && xs[i] == xs[i - 1]) {
      ++runLen;
      continue;
    }
    if (runLen > bestLen) {
      bestLen = runLen;
      best = xs[i - 1];
    }
    runLen = 1;
  }
  return PushNumber(L, best);
}

// The statistics procs also pass their name to statArgs for its error text, so renaming a row
// means changing both.
constexpr LibProc kMathProcs[] = {
    {"abs", unary<absOf>},
    {"acos", unary<acosOf>},
    {"asin", unary<asinOf>},
    {"atan", unary<atanOf>},
    {"atan2", mathAtan2},
    {"ceil", unary<ceilOf>},
    {"cos", unary<cosOf>},
    {"cosh", unary<coshOf>},
    {"deg", unary<degOf>},
    {"exp", unary<expOf>},
    {"fact", mathFact},
    {"fib", mathFib},
    {"floor", unary<floorOf>},
    {"fmod", mathFmod},
    {"frexp", mathFrexp},
    {"ldexp", mathLdexp},
    {"log", unary<logOf>},
    {"log10", unary<log10Of>},
    {"max", mathMax},
    {"mean", mathMean},
    {"median", mathMedian},
    {"min", mathMin},
    {"mod", mathMod},
    {"mode", mathMode},
    {"modf", mathModf},
    {"pow", mathPow},
    {"rad", unary<radOf>},
    {"random", mathRandom},
    {"randomseed", mathRandomseed},
    {"range", mathRange},
    {"rms", mathRms},
    {"sin", unary<sinOf>},
    {"sinh", unary<sinhOf>},
    {"sqrt", unary<sqrtOf>},
    {"stddev", mathStdDev},
    {"sum", mathSum},
    {"tan", unary<tanOf>},
    {"tanh", unary<tanhOf>},
    {"variance", mathVariance},
};

}  // namespace

LibProcs mathLibProcs() { return kMathProcs; }

std::int64_t factorial(std::int64_t n) {
  // From 66 on the product holds at least 64 factors of two, so modulo
  // 2^64 it is zero; stopping there keeps huge arguments cheap.
  if (n >= 66) return 0;
  std::uint64_t p = 1;
  for (std::int64_t k = 2; k <= n; ++k) p *= static_cast<std::uint64_t>(k);
  return static_cast<std::int64_t>(p);
}

std::int64_t fibonacci(std::int64_t n) {
  if (n < 2) return n;
  // Fast doubling over the bits of n, in arithmetic modulo 2^64 (the
  // identities hold over the integers, so also modulo 2^64):
  // F(2k) = F(k) (2 F(k+1) - F(k)), F(2k+1) = F(k)^2 + F(k+1)^2.
  std::uint64_t a = 0;  // F(k)
  std::uint64_t b = 1;  // F(k+1)
  const auto u = static_cast<std::uint64_t>(n);
  // Starts at the highest set bit, which exists since n >= 2. For n = 10 (binary 1010) the pair
  // (a, b) goes (0, 1), (1, 1), (1, 2), (5, 8), (55, 89), so F(10) is 55.
  for (int bit = 63 - std::countl_zero(u); bit >= 0; --bit) {
    const std::uint64_t c = a * (2 * b - a);
    const std::uint64_t d = a * a + b * b;
    if ((u >> bit) & 1) {
      a = d;
      b = c + d;
    } else {
      a = c;
      b = d;
    }
  }
  return static_cast<std::int64_t>(a);
}

}  // namespace oa
