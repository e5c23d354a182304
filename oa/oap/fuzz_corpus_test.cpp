// Inputs the fuzzer found worth keeping: each must parse or fail with an
// error, never crash (this test also runs under the address sanitizer).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "oa/oaa/dump.h"
#include "oa/oap/parser.h"
#include "testing/test_support.h"

namespace oa::oap {
namespace {

TEST(ParseFuzz, CorpusReplays) {
  std::filesystem::path dir = std::filesystem::path(ztest::SourceDir()) / "oa/oap/fuzz/corpus/oa_oap_fuzz";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int n = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(f.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    ParseResult r = ParseText(ss.str(), "fuzz");
    if (r) {
      (void)oaa::Dump(r.Stmts());
    } else {
      EXPECT_FALSE(r.error().Text().empty()) << f.path();
    }
    ++n;
  }
  EXPECT_GT(n, 0);
}

}  // namespace
}  // namespace oa::oap
