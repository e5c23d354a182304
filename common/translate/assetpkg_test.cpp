/*
 * Exercises lookups, directory listings and failures of an AssetPackage, both over the resources
 * compiled into the program and over a small package put together in memory. Failures are compared
 * by their exact text, so a reworded message breaks these tests. The in-memory files are filled in
 * before the package is built over them, because the package goes on referring to their storage.
 */
#include "common/translate/assetpkg.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/translate/resources/assets.h"
#include "common/translate/gzip_testenv.h"

namespace translate {
namespace {

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(AssetPackageTest, SharedPackageTree) {
  AssetPackage pkg(translate::resources::EmbeddedFiles());
  EXPECT_EQ(*pkg.AssetDir(""), std::vector<std::string>{"translate"});
  EXPECT_EQ(*pkg.AssetDir("translate"), std::vector<std::string>{"resources"});
  auto names = pkg.AssetDir("translate/resources");
  ASSERT_TRUE(names);
  // An exact count: adding a catalog to the shared directory or removing one means changing this
  // number too. The debug catalog must stay out of the list, as the last check shows.
  EXPECT_EQ(names->size(), 31u);
  EXPECT_NE(std::find(names->begin(), names->end(), "GoMessages_zh-Hans.properties"), names->end());
  EXPECT_NE(std::find(names->begin(), names->end(), "GoMessages_pt_BR.properties"), names->end());
  EXPECT_EQ(std::find(names->begin(), names->end(), "GoMessages_debug.properties"), names->end());
}

TEST(AssetPackageTest, LookupErrors) {
  AssetPackage pkg(translate::resources::EmbeddedFiles());
  struct Case {
    const char* path;
    bool dir;  // AssetDir rather than Asset
  } cases[] = {
      {"translate/resources/", true},                       // trailing "/"
      {"/translate", true},                                 // leading "/"
      {"translate//resources", true},                       // doubled "/"
      {"translate/resources/GoMessages.properties", true},  // a file
      {"nothing", true},
      {"translate/resources", false},  // a directory
      {"translate/resources/GoMessages_xx.properties", false},
  };
  // The flag picks the call, since both lookups word a miss alike. A file is a miss for AssetDir
  // and a directory is a miss for Asset.
  for (const auto& c : cases) {
    core::Error err = c.dir ? pkg.AssetDir(c.path).error() : pkg.Asset(c.path).error();
    EXPECT_EQ(err.text(), std::string("Asset ") + c.path + " not found");
  }
}

TEST(AssetPackageTest, BackslashesAndFreshCopies) {
  AssetPackage pkg(translate::resources::EmbeddedFiles());
  auto a = pkg.Asset("translate\\resources\\GoMessages.properties");
  auto b = pkg.Asset("translate/resources/GoMessages.properties");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  // Both results are still alive here, so equal addresses would mean that the two calls shared one
  // buffer.
  EXPECT_NE(a->data(), b->data());
  EXPECT_NE(a->find("common.timeoutError=operation timed out\n"), std::string::npos);
  EXPECT_EQ(*pkg.AssetDir("translate\\resources"), *pkg.AssetDir("translate/resources"));
}

TEST(AssetPackageTest, BrokenStream) {
  testing::FakeAssets files;
  files.Add("resources/a.properties", "not gzip", /*raw=*/true);
  std::string good = testing::Gzip("x=1\n");
  // The last 8 bytes of a gzip stream are its checksum and length. Without them the compressed
  // data is whole, yet the read must still fail.
  files.Add("resources/b.properties", good.substr(0, good.size() - 8), /*raw=*/true);  // cut short
  AssetPackage pkg(files.files());
  EXPECT_EQ(pkg.Asset("resources/a.properties").error().text(),
            "Asset resources/a.properties can't read by error: Read \"resources/a.properties\": "
            "gzip: invalid header");
  // The outer message repeats the path as the caller wrote it, with the backslash, while the inner
  // one quotes the stored name.
  EXPECT_EQ(pkg.Asset("resources\\b.properties").error().text(),
            "Asset resources\\b.properties can't read by error: Read \"resources/b.properties\": unexpected EOF");
  // Listing does not decompress anything, so broken files still appear by name.
  EXPECT_EQ(sorted(*pkg.AssetDir("resources")), (std::vector<std::string>{"a.properties", "b.properties"}));
}

TEST(AssetPackageDeathTest, MustAssetStops) {
  AssetPackage pkg(translate::resources::EmbeddedFiles());
  EXPECT_EQ(pkg.MustAsset("translate/resources/GoMessages.properties"),
            *pkg.Asset("translate/resources/GoMessages.properties"));
  // The statement runs in a child process, and the pattern is anchored at both ends so that no
  // other output on standard error passes.
  EXPECT_EXIT(pkg.MustAsset("translate/none"), ::testing::ExitedWithCode(2),
              "^asset: Asset\\(translate/none\\): Asset translate/none not found\n$");
}

}  // namespace
}  // namespace translate
