#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "builddirs.h"
#include "oa/value/fuzz/heap_check.h"
#include "oa/value/fuzz/text_check.h"

namespace oa {
namespace {

// Inputs the fuzzer found worth keeping: each must hold its properties and
// never fault (this test also runs under the address sanitizer).
TEST(TextFuzz, CorpusReplays) {
  const char* src = ztest::SourcesDir();
  const std::filesystem::path dir =
      std::filesystem::path(src) / "oa/value/fuzz/corpus/oa_value_text_fuzz";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int n = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(f.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_TRUE(fuzz::CheckText(ss.str())) << f.path();
    ++n;
  }
  EXPECT_GT(n, 0);
}

// The heap fuzzer's inputs: every list the roots reach keeps its values
// through the collections they make.
TEST(HeapFuzz, CorpusReplays) {
  const std::filesystem::path dir =
      std::filesystem::path(ztest::SourcesDir()) / "oa/value/fuzz/corpus/oa_value_heap_fuzz";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int n = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(f.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_TRUE(fuzz::CheckHeapOps(ss.str())) << f.path();
    ++n;
  }
  EXPECT_GT(n, 0);
}

}  // namespace
}  // namespace oa
