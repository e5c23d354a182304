// Inputs the fuzzer found worth keeping for tonumber's text rule: each
// reads as the fuzz target requires (this test also runs under the
// address sanitizer).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "oa/lib/oalibbase.h"
#include "testing/test_support.h"

namespace oa {
namespace {

TEST(ToNumberFuzz, CorpusReplays) {
  const auto files = ztest::CorpusFiles("oa/lib/fuzz/corpus/oa_lib_tonumber_fuzz");
  ASSERT_FALSE(files.empty());
  for (const auto& [name, bytes] : files) {
    if (bytes.empty()) continue;
    const std::optional<double> x =
        numberFromText(std::string_view(bytes).substr(1), static_cast<unsigned char>(bytes[0]) - 1);
    if (x) {
      EXPECT_FALSE(std::isnan(*x)) << name;
    }
  }
}

}  // namespace
}  // namespace oa
