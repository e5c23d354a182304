#include "st/stress.h"

#include <gtest/gtest.h>

#include <set>

namespace st {
namespace {

std::string hex(const std::array<std::uint8_t, 16>& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : d) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

TEST(Stress, GeneratedReturnCodes) {
  struct {
    std::int64_t minrc, maxrc;
    std::set<std::int64_t> codes;  // every code drawn, and only these
    std::int64_t keptMin, keptMax;
  } rows[] = {
      {0, 3, {0, 1, 2}, 0, 3},
      {5, 5, {5}, 5, 6},
      {10, 3, {10}, 10, 11},
      {2, 200, {2}, 2, 3},
      {-200, 1, {0}, 0, 1},
      {-1, 0, {-1}, -1, 0},
      {126, 128, {126, 127}, 126, 128},
      {-127, -126, {-127}, -127, -126},
  };
  for (const auto& r : rows) {
    Options u;
    u.minrc = r.minrc;
    u.maxrc = r.maxrc;
    Rand rand(kFixedSeed);
    std::set<std::int64_t> got;
    for (int i = 0; i < 300; ++i) got.insert(randRc(u, rand));
    EXPECT_EQ(got, r.codes) << r.minrc << ".." << r.maxrc;
    EXPECT_EQ(u.minrc, r.keptMin) << r.minrc << ".." << r.maxrc;
    EXPECT_EQ(u.maxrc, r.keptMax) << r.minrc << ".." << r.maxrc;
  }
}

TEST(Stress, RandIsUniformAndRepeatsForOneSeed) {
  Rand a(kFixedSeed), b(kFixedSeed), c(kFixedSeed + 1);
  bool differs = false;
  std::set<std::int64_t> texts;
  for (int i = 0; i < 5000; ++i) {
    double x = a.Float64();
    EXPECT_TRUE(x >= 0 && x < 1) << x;
    EXPECT_EQ(x, b.Float64());
    differs = differs || x != c.Float64();
    std::int64_t n = a.Intn(29);
    EXPECT_EQ(n, b.Intn(29));
    c.Intn(29);
    texts.insert(n);
  }
  EXPECT_TRUE(differs);
  EXPECT_EQ(texts.size(), 29u);
  EXPECT_EQ(*texts.begin(), 0);
  EXPECT_EQ(*texts.rbegin(), 28);
}

TEST(Stress, PseudoErrorTexts) {
  std::set<std::string_view> seen;
  for (auto t : emsgs) {
    EXPECT_GE(t.size(), 7u) << t;
    EXPECT_LE(t.size(), 74u) << t;
    EXPECT_EQ(t.find('\n'), std::string_view::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), emsgs.size());
}

TEST(Stress, Helpers) {
  const std::pair<std::int64_t, std::int64_t> fibs[] = {{0, 0}, {1, 1}, {2, 1}, {5, 5}, {12, 144}, {25, 75025}};
  for (auto [n, f] : fibs) EXPECT_EQ(fib(n), f) << n;
  const std::pair<std::uint64_t, const char*> b36[] = {
      {0, "0"}, {35, "z"}, {36, "10"}, {1700000000000000000ULL, "cwyvpelgpse8"}};
  for (auto [n, t] : b36) EXPECT_EQ(base36(n), t) << n;
  EXPECT_EQ(hex(md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hex(md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace st
