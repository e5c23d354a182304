// The kept corpora of the agent's fuzz targets, replayed: every input must
// keep the property its target checks, never crash (this runs under the
// sanitizers with the fuzz targets too).
#include <string>

#include <gtest/gtest.h>

#include "testing/test_support.h"
#include "xm/fuzz/xmfuzz_inputs.h"
#include "xm/store/xmtasklist_testenv.h"

namespace xm {
namespace {

TEST(FuzzCorpora, Replay) {
  testenv::OptionsGuard guard;
  const struct {
    const char* target;
    bool (*input)(std::string_view);
  } targets[] = {
      {"xm_state_fuzz", fuzz::stateRecord},          {"xm_tasklist_json_fuzz", fuzz::taskListJSON},
      {"xm_tasklist_xml_fuzz", fuzz::taskListXML},   {"xm_tasklist_conf_fuzz", fuzz::taskListCONF},
      {"xm_properties_fuzz", fuzz::properties},
  };
  for (const auto& t : targets) {
    auto files = ztest::CorpusFiles(std::string("xm/fuzz/corpus/") + t.target);
    EXPECT_FALSE(files.empty()) << t.target;
    for (const auto& [path, bytes] : files) EXPECT_TRUE(t.input(bytes)) << path;
  }
}

}  // namespace
}  // namespace xm
