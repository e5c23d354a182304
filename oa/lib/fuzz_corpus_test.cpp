// Inputs the fuzzers found worth keeping for tonumber's text rule, the io
// library's readers and format: each reads as its fuzz target requires
// (this test also runs under the address sanitizer).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "oa/lib/fuzz/format_drive.h"
#include "oa/lib/fuzz/ioscan_drive.h"
#include "oa/lib/oainit.h"
#include "oa/lib/oalibbase.h"
#include "testing/test_support.h"

namespace oa {
namespace {

TEST(ToNumberFuzz, CorpusReplays) {
  const auto files = ztest::CorpusFiles("oa/lib/fuzz/corpus/oa_lib_tonumber_fuzz");
  ASSERT_FALSE(files.empty());
  for (const auto& [name, bytes] : files) {
    if (bytes.empty()) continue;
    const std::optional<double> x =
        numberFromText(std::string_view(bytes).substr(1), static_cast<unsigned char>(bytes[0]) - 1);
    if (x) {
      EXPECT_FALSE(std::isnan(*x)) << name;
    }
  }
}

// The same for the io library's line and number readers.
TEST(IoScanFuzz, CorpusReplays) {
  const auto files = ztest::CorpusFiles("oa/lib/fuzz/corpus/oa_lib_ioscan_fuzz");
  ASSERT_FALSE(files.empty());
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    fuzz::DriveIoScan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
}

// And for format, against the general formatter.
TEST(FormatFuzz, CorpusReplays) {
  const auto files = ztest::CorpusFiles("oa/lib/fuzz/corpus/oa_lib_format_fuzz");
  ASSERT_FALSE(files.empty());
  LStateHandle L = NewState();
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    fuzz::DriveFormat(*L, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
}

}  // namespace
}  // namespace oa
