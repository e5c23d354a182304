/*
 * Runs parseDecimal over a table of texts with the expected error code, and compares the number
 * only where reading succeeds.
 */
#include "xm/model/xmtasktext.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace xm {
namespace {

// The rows cover both signs, the lowest 64-bit value, and one above the highest, which must report
// a range error and not bad syntax. White space is not skipped, so " 12" is refused.
TEST(ParseDecimal, SignsRangeAndTrailingText) {
  constexpr auto ok = std::errc(), bad = std::errc::invalid_argument, big = std::errc::result_out_of_range;
  struct Row {
    const char* text;
    std::errc ec;
    std::int64_t value;
  } rows[] = {
      {"42", ok, 42},
      {"+42", ok, 42},
      {"-42", ok, -42},
      {"-9223372036854775808", ok, INT64_MIN},
      {"9223372036854775808", big, 0},
      {"+-2", bad, 0},
      {"--2", bad, 0},
      {"+", bad, 0},
      {"", bad, 0},
      {"12x", bad, 0},
      {" 12", bad, 0},
  };
  for (const Row& r : rows) {
    std::int64_t n = 0;
    EXPECT_EQ(parseDecimal(r.text, n), r.ec) << r.text;
    if (r.ec == ok) {
      EXPECT_EQ(n, r.value) << r.text;
    }
  }
}

}  // namespace
}  // namespace xm
