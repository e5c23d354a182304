#include "common/core/shortcopy.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace core {
namespace {

// Each length through the word paths and past them, each byte changed in
// turn: the overlapping words must between them look at every byte, and
// read none outside the n given (the buffers are exactly n long, which the
// address sanitizer checks).
TEST(SameShort, SeesADifferenceAtEveryPlaceOfEveryLength) {
  for (std::size_t n = 0; n <= 41; ++n) {
    auto a = std::make_unique<char[]>(n);
    auto b = std::make_unique<char[]>(n);
    for (std::size_t i = 0; i < n; ++i) a[i] = b[i] = static_cast<char>('a' + i % 26);
    EXPECT_TRUE(SameShort(a.get(), b.get(), n)) << n;
    for (std::size_t at = 0; at < n; ++at) {
      b[at] ^= 0x20;
      EXPECT_FALSE(SameShort(a.get(), b.get(), n)) << "length " << n << ", byte " << at;
      b[at] ^= 0x20;
    }
  }
}

}  // namespace
}  // namespace core
