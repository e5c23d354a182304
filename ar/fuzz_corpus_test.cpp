// Inputs kept for the argument parser's fuzz target: each parses or fails
// with a text, and the tokenizer reaches the end (this test also runs under
// the address sanitizer).
#include <gtest/gtest.h>

#include "ar/ar.h"
#include "ar/artoken.h"
#include "testing/test_support.h"

namespace ar {
namespace {

TEST(ParseArgFuzz, CorpusReplays) {
  const auto files = ztest::CorpusFiles("ar/fuzz/corpus/ar_parse_fuzz");
  ASSERT_FALSE(files.empty());
  for (const auto& [name, bytes] : files) {
    Tokenizer tz(bytes);
    bool ended = false;
    for (std::size_t n = 0; n <= 2 * bytes.size() + 2 && !ended; ++n) ended = tz.Next().kind == TokKind::EndOfInput;
    EXPECT_TRUE(ended) << name;
    TArgs a;
    if (auto r = a.ParseArg(bytes); !r) {
      EXPECT_FALSE(r.error().text().empty()) << name;
    }
  }
}

}  // namespace
}  // namespace ar
