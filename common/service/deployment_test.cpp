/*
 * Exercises the deployment layout against a real directory tree in a temporary root. The fixture
 * builds a complete deployment and points the environment at it; each test then changes the tree
 * or the variables and calls DeploymentInfo again, which works because that function keeps nothing
 * between calls. The cases cover defaults, overrides, the error texts and the resolving of links.
 */
#include "common/service/deployment.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <optional>

#include "testing/test_support.h"

namespace service {
namespace {

namespace fs = std::filesystem;

// A temporary root with a complete deployment "dep" under it.
class DeploymentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "dep/home");
    fs::create_directories(root / "dep/config/var/log");
    // The trailing "/" gives CompleteLayout something to see cleaned away.
    env.Set("ZOLMAINROOT", root.string() + "/");
    env.Set("ZOLDEPLOYID", "dep");
    // Values inherited from the surrounding environment would otherwise replace the defaults under
    // test.
    env.Unset("ZOLHOME");
    env.Unset("ZOLCONFIG");
  }
  // Removes the tree; SetUp lays it afresh (Errors does so for each case).
  void TearDown() override { fs::remove_all(root); }
  std::string p(const char* rel) const { return (root / rel).string(); }

  ztest::TempDir tmp{"deploy_test"};
  // Must stay declared after tmp, because members are initialised in declaration order and this
  // one reads tmp.
  fs::path root = tmp.path();
  ztest::EnvGuard env;
};

// A new directory normally belongs to the effective user, so this is the name expected as
// InstallUser.
std::string me() {
  passwd* pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : "";
}

TEST_F(DeploymentTest, CompleteLayout) {
  auto d = DeploymentInfo();
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_TRUE(d->Exists);
  EXPECT_EQ(d->InstallUser, me());
  EXPECT_EQ(d->RootDir, root.string());  // trailing "/" removed
  EXPECT_EQ(d->DeployID, "dep");
  EXPECT_EQ(d->DeploymentDir, p("dep"));
  EXPECT_EQ(d->HomeDir, p("dep/home"));
  EXPECT_EQ(d->BinDir, p("dep/home/bin"));
  EXPECT_EQ(d->LibDir, p("dep/home/lib"));
  EXPECT_EQ(d->ConfigDir, p("dep/config"));
  EXPECT_EQ(d->LogDir, p("dep/config/var/log"));
  EXPECT_EQ(d->QornDir, "");

  // The directory appears only after the first call, so the next call has to look at the disk
  // again to report it.
  fs::create_directory(root / "qorn");
  EXPECT_EQ(DeploymentInfo()->QornDir, p("qorn"));
  // Comparing the whole text pins the member names and their order as well as the values.
  EXPECT_EQ(DeploymentInfo()->JSON(),
            "{\"exists\":true,\"installUser\":\"" + me() + "\",\"rootDir\":\"" + root.string() +
                "\",\"deployId\":\"dep\",\"deploymentDir\":\"" + p("dep") + "\",\"homeDir\":\"" + p("dep/home") +
                "\",\"binDir\":\"" + p("dep/home/bin") + "\",\"libDir\":\"" + p("dep/home/lib") +
                "\",\"configDir\":\"" + p("dep/config") + "\",\"logDir\":\"" + p("dep/config/var/log") +
                "\",\"qornDir\":\"" + p("qorn") + "\"}");
}

TEST_F(DeploymentTest, OverridesTakenUnchanged) {
  fs::create_directories(root / "h");
  fs::create_directories(root / "c/var/log");
  // Both overrides are untidy spellings of directories that exist, so they pass the disk checks
  // and show which fields are cleaned and which are kept verbatim.
  std::string home = root.string() + "//h/";
  std::string config = root.string() + "/./c";
  env.Set("ZOLHOME", home);
  env.Set("ZOLCONFIG", config);
  auto d = DeploymentInfo();
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->HomeDir, home);
  EXPECT_EQ(d->BinDir, p("h/bin"));
  EXPECT_EQ(d->ConfigDir, config);
  EXPECT_EQ(d->LogDir, p("c/var/log"));
}

TEST_F(DeploymentTest, Errors) {
  struct Case {
    const char* name;
    // Runs after SetUp and before DeploymentInfo. A case that changes ZOLDEPLOYID needs no
    // undoing, since the next SetUp sets it back to "dep".
    std::function<void()> change;
    std::string want;  // "@" stands for the root
  } cases[] = {
      {"id with a blank", [] { setenv("ZOLDEPLOYID", "a b", 1); }, "invalid ZOLDEPLOYID: a b"},
      {"id with a dot", [] { setenv("ZOLDEPLOYID", "a.b", 1); }, "invalid ZOLDEPLOYID: a.b"},
      {"id with a leading digit", [] { setenv("ZOLDEPLOYID", "1a", 1); }, "invalid ZOLDEPLOYID: 1a"},
      {"missing deployment", [] { setenv("ZOLDEPLOYID", "other", 1); },
       "stat @/other: no such file or directory"},
      {"home is a file",
       [this] {
         // The directory has to go first, as a file cannot be created under its name. The
         // temporary stream closes at the end of its statement, so the file is complete before the
         // check.
         fs::remove_all(root / "dep/home");
         std::ofstream(root / "dep/home") << "x";
       },
       "@/dep/home is not a directory"},
      {"missing home", [this] { fs::remove_all(root / "dep/home"); },
       "stat @/dep/home: no such file or directory"},
      {"missing log directory", [this] { fs::remove_all(root / "dep/config/var/log"); },
       "stat @/dep/config/var/log: no such file or directory"},
      {"config is a file",
       [this] {
         // The log directory vanishes too, but ConfigDir is checked before LogDir, so the error
         // names config.
         fs::remove_all(root / "dep/config");
         std::ofstream(root / "dep/config") << "x";
       },
       "@/dep/config is not a directory"},
  };
  for (const auto& c : cases) {
    // The framework has already run SetUp once before this body, hence the removal comes first.
    TearDown();  // a fresh tree for each case
    SetUp();
    c.change();
    auto d = DeploymentInfo();
    std::string want = c.want;
    if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, root.string());
    EXPECT_EQ(d.error().text(), want) << c.name;
    EXPECT_FALSE(d);
  }
}

TEST_F(DeploymentTest, ResolvePathsFollowsLinks) {
  // The deployment is reached through a link named like a valid id; stat follows links, so the
  // directory checks still pass.
  fs::create_directory_symlink(root / "dep", root / "link");
  env.Set("ZOLDEPLOYID", "link");
  auto d = DeploymentInfo();
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->HomeDir, p("link/home"));
  ZOLDeploymentInfo r = d->ResolvePaths();
  EXPECT_EQ(d->HomeDir, p("link/home"));  // the original is unchanged
  // The temporary root may itself lie behind a link, so the expected paths start from its
  // canonical form.
  std::string real = fs::canonical(root).string();
  EXPECT_EQ(r.DeploymentDir, real + "/dep");
  EXPECT_EQ(r.HomeDir, real + "/dep/home");
  EXPECT_EQ(r.BinDir, p("link/home/bin"));  // does not exist: kept
  EXPECT_EQ(r.QornDir, "");
  EXPECT_EQ(r.DeployID, "link");
  EXPECT_EQ(r.InstallUser, d->InstallUser);
}

}  // namespace
}  // namespace service
