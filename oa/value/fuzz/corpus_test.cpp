#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "oa/value/fuzz/heap_check.h"
#include "oa/value/fuzz/text_check.h"
#include "testing/test_support.h"

namespace oa {
namespace {

// Inputs the fuzzers found worth keeping: each must hold its target's
// properties and never fault (this test also runs under the address
// sanitizer). The heap target's: every list the roots reach keeps its values
// through the collections they make.
TEST(ValueFuzz, CorpusReplays) {
  const struct {
    const char* target;
    bool (*check)(std::string_view);
  } targets[] = {
      {"oa_value_text_fuzz", fuzz::CheckText},
      {"oa_value_heap_fuzz", fuzz::CheckHeapOps},
  };
  for (const auto& t : targets) {
    const auto files = ztest::CorpusFiles(std::string("oa/value/fuzz/corpus/") + t.target);
    EXPECT_FALSE(files.empty()) << t.target;
    for (const auto& [path, bytes] : files) EXPECT_TRUE(t.check(bytes)) << path;
  }
}

}  // namespace
}  // namespace oa
