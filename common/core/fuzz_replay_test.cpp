// The kept corpora of the runtime layer's fuzz targets, replayed: each input
// must read or fail cleanly (this also runs the checks the targets make).
#include <gtest/gtest.h>

#include "common/core/fuzz/json_fuzz.h"
#include "common/core/fuzz/options_fuzz.h"
#include "common/core/fuzz/time_fuzz.h"
#include "testing/test_support.h"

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
  for (const auto& t : targets) {
    auto files = ztest::CorpusFiles(t.dir);
    EXPECT_FALSE(files.empty()) << t.dir;
    for (const auto& [path, bytes] : files) {
      SCOPED_TRACE(path);
      t.one(bytes);
    }
  }
}

}  // namespace
}  // namespace core
