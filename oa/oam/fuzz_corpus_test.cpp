// Inputs the fuzzer found worth keeping: each must match or fail with an
// error, never crash (this test also runs under the address sanitizer).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "oa/oam/oam.h"
#include "testing/test_support.h"

namespace oa::oam {
namespace {

TEST(FindFuzz, CorpusReplays) {
  std::filesystem::path dir = std::filesystem::path(ztest::SourceDir()) / "oa/oam/fuzz/corpus/oa_oam_fuzz";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int n = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(f.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string input = ss.str();
    const std::size_t cut = input.find('\0');
    const std::string pattern = input.substr(0, cut);
    const std::string subject = cut == std::string::npos ? "" : input.substr(cut + 1);
    const FindResult r = Find(pattern, subject, 0, -1);
    if (r.Err) {
      EXPECT_FALSE(r.Err->Text().empty()) << f.path();
    }
    for (const MatchData& m : r.Matches) EXPECT_LE(m.Capture(1), subject.size()) << f.path();
    ++n;
  }
  EXPECT_GT(n, 0);
}

}  // namespace
}  // namespace oa::oam
