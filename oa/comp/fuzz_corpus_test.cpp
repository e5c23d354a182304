// Inputs the fuzzer found worth keeping: each compiles and lists, or
// fails with a compile error (this test also runs under the address
// sanitizer).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "oa/comp/oacomp.h"
#include "oa/comp/oaicode.h"
#include "oa/oap/parser.h"
#include "testing/test_support.h"

namespace oa {
namespace {

TEST(CompileFuzz, CorpusReplays) {
  std::filesystem::path dir = std::filesystem::path(ztest::SourceDir()) / "oa/comp/fuzz/corpus/oa_comp_fuzz";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int n = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(f.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    oap::ParseResult parsed = oap::ParseText(ss.str(), "fuzz");
    ++n;
    if (!parsed) continue;
    Heap heap;
    CompileResult r = Compile(heap, parsed.Stmts(), "fuzz");
    if (r) {
      EXPECT_FALSE(String(*r.Proto()).empty()) << f.path();
    } else {
      EXPECT_FALSE(r.error().Text().empty()) << f.path();
    }
  }
  EXPECT_GT(n, 0);
}

}  // namespace
}  // namespace oa
