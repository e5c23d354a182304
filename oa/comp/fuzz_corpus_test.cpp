// Inputs the fuzzer found worth keeping: each compiles to sound code and
// lists, or fails with a compile error (this test also runs under the
// address sanitizer).
#include <gtest/gtest.h>

#include "oa/comp/oacomp.h"
#include "oa/comp/oaicode.h"
#include "oa/oap/parser.h"
#include "testing/test_support.h"

namespace oa {
namespace {

TEST(CompileFuzz, CorpusReplays) {
  auto files = ztest::CorpusFiles("oa/comp/fuzz/corpus/oa_comp_fuzz");
  ASSERT_FALSE(files.empty());
  for (const auto& [path, text] : files) {
    oap::ParseResult parsed = oap::ParseText(text, "fuzz");
    if (!parsed) continue;
    Heap heap;
    CompileResult r = Compile(heap, parsed.Stmts(), "fuzz");
    if (r) {
      EXPECT_FALSE(String(*r.Proto()).empty()) << path;
      EXPECT_TRUE(AllSound(*r.Proto())) << path;
    } else {
      EXPECT_FALSE(r.error().Text().empty()) << path;
    }
  }
}

}  // namespace
}  // namespace oa
