/*
 * Checks the encoders against known pairs of bytes and text, and random UUIDs by their shape and
 * by being distinct.
 */
#include "common/core/encoding.h"

#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(NewUUID, VersionFourAndDistinct) {
  // The fixed 4 and the [89ab] are the version and variant bits that UUIDv4Of sets.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewUUID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Base64, EncodesAndDecodes) {
  // The rows cover lengths with remainder 0, 1 and 2 by three. The last one passes its length, as
  // the string would otherwise end at the zero byte.
  struct {
    std::string bytes, text;
  } rows[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"user:pa ss", "dXNlcjpwYSBzcw=="},
              {std::string("\xff\x00\x01", 3), "/wAB"}};
  for (const auto& r : rows) {
    EXPECT_EQ(Base64Encode(r.bytes), r.text);
    EXPECT_EQ(Base64Decode(r.text), r.bytes) << r.text;
  }
  EXPECT_EQ(Base64Decode("Zm8"), "fo");  // padding is optional
  EXPECT_EQ(Base64Decode("Z"), std::nullopt);
  EXPECT_EQ(Base64Decode("Zm!v"), std::nullopt);
}

TEST(Percent, EncodesAllButUnreservedAndDecodes) {
  EXPECT_EQ(PercentEncode("a b/c%~_.-"), "a%20b%2Fc%25~_.-");
  EXPECT_EQ(PercentEncode("a b/c", "/"), "a%20b/c");
  EXPECT_EQ(PercentEncode("\xc3\xa9"), "%C3%A9");
  // Lower-case digits decode too, while "%zz" and the cut-off "%4" stay.
  EXPECT_EQ(PercentDecode("a%20b%2fc%zz%4"), "a b/c%zz%4");
  EXPECT_EQ(PercentDecode("a+b%2B", true), "a b+");
  EXPECT_EQ(PercentDecode("a+b"), "a+b");
}

}  // namespace
}  // namespace core
