// The kept corpora of the runtime layer's fuzz targets, replayed: each input
// must read or fail cleanly (this also runs the checks the targets make).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "builddirs.h"
#include "common/core/fuzz/json_fuzz.h"
#include "common/core/fuzz/options_fuzz.h"
#include "common/core/fuzz/time_fuzz.h"

namespace core {
namespace {

TEST(FuzzCorpus, Replays) {
  struct {
    const char* dir;
    void (*one)(std::string_view);
  } targets[] = {
      {"common/core/fuzz/corpus/common_core_json_fuzz", fuzz::JsonOne},
      {"common/core/fuzz/corpus/common_core_time_fuzz", fuzz::TimeOne},
      {"common/core/fuzz/corpus/common_core_options_fuzz", fuzz::OptionsOne},
  };
  // The runtime layer's tests use no test support: the corpus is read here.
  const char* src = ztest::SourcesDir();
  for (const auto& t : targets) {
    std::filesystem::path dir = std::filesystem::path(src) / t.dir;
    int n = 0;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(dir, ec)) {
      std::ifstream in(f.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      SCOPED_TRACE(f.path().string());
      t.one(bytes.str());
      ++n;
    }
    EXPECT_GT(n, 0) << dir;
  }
}

}  // namespace
}  // namespace core
