// The rules of kiv-config's commands: the key=value reader of load, the
// base forms, the delete guard and the choice of a service instance. The
// commands themselves run end to end in tests/kiv_config.
#include "consulutil/commands.h"

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace consulutil {
namespace {

using Items = std::map<std::string, std::string>;

TEST(LoadItems, SplitTrimAndSkip) {
  // In the third case the cut at ";;" runs from the left: the pieces are "a=1", "a=2" and ";b=3",
  // so the third semicolon becomes part of the key. In the second case the trim removes the
  // carriage return, and only the first "=" splits, which leaves "x=y" as the value.
  const struct {
    std::string text, sep;
    Items want;
  } cases[] = {
      {"a=1,#b=2,  c d = x y ,word", ",", {{"a", "1"}, {"c d", "x y"}}},
      {"a=1\nb=x=y\r\n\n=folder\n", "\n", {{"a", "1"}, {"b", "x=y"}, {"", "folder"}}},
      {"a=1;;a=2;;;b=3", ";;", {{"a", "2"}, {";b", "3"}}},
      {"a=1,b=2", "", {{"a", "1,b=2"}}},
      {"", "\n", {}},
      {" # a=1\n#=2", "\n", {}},
  };
  for (const auto& c : cases) {
    Items got;
    addItems(got, c.text, c.sep);
    EXPECT_EQ(got, c.want) << c.text;
  }
  // A later text replaces the values of the keys it repeats.
  Items both;
  addItems(both, "a=file\nb=file", "\n");
  // load calls addItems in this order, -file before -values, on one map.
  addItems(both, "a=values", "\n");
  EXPECT_EQ(both, (Items{{"a", "values"}, {"b", "file"}}));
}

TEST(DeleteGuard, RootAndConfigNeedForce) {
  const struct {
    std::string base;  // as given with -base
    bool force;
  } cases[] = {
      {"/", true},         {"//", true},         {"config", true},   {"/config", true},
      {"config/", true},   {"//config", true},   {"/config/", true}, {"config//", true},
      {"configs", false},  {"config/a", false},  {"a/config", false}, {"x", false},
      {"Config", false},
  };
  // The base goes through cutLeadingSlash first, as it does in deleteTree. "//config" arrives at
  // needsForce as "/config", which still has a slash to strip.
  for (const auto& c : cases) EXPECT_EQ(needsForce(cutLeadingSlash(c.base)), c.force) << c.base;
}

TEST(Base, OneLeadingSlashIsCut) {
  EXPECT_EQ(cutLeadingSlash("/a/b"), "a/b");
  EXPECT_EQ(cutLeadingSlash("a/b"), "a/b");
  EXPECT_EQ(cutLeadingSlash("//a"), "/a");
  // The lone slash must survive: cut to an empty text, it would look like a base that was not
  // given.
  EXPECT_EQ(cutLeadingSlash("/"), "/");
}

// Node and service get different addresses, so the host in a hostPort result shows which of the
// two was used. An empty address argument stands for a service without one.
consul::ServiceEntry entry(std::string id, std::vector<std::string> tags, std::string address = "10.0.0.9") {
  consul::ServiceEntry e;
  e.Node.Address = "10.0.0.1";
  e.Service.ID = std::move(id);
  e.Service.Tags = std::move(tags);
  e.Service.Address = std::move(address);
  e.Service.Port = 8080;
  return e;
}

TEST(ServiceChoice, ControllerPrefersActiveBackupThenPrimary) {
  std::mt19937_64 random(1);
  const std::vector<consul::ServiceEntry> mixed = {entry("a", {"primary"}), entry("b", {"backup"}),
                                                   entry("c", {"active", "backup"}), entry("d", {"primary"})};
  ASSERT_NE(chooseInstance(mixed, true, random), nullptr);
  // "c" wins although the primary "a" comes first, and its tags are in the opposite order, so
  // neither position nor tag order may decide. "b" lacks "active" and does not qualify.
  EXPECT_EQ(chooseInstance(mixed, true, random)->Service.ID, "c");
  const std::vector<consul::ServiceEntry> primaries = {entry("b", {"backup"}), entry("d", {"primary"}),
                                                       entry("e", {"primary"})};
  EXPECT_EQ(chooseInstance(primaries, true, random)->Service.ID, "d");
  const std::vector<consul::ServiceEntry> neither = {entry("b", {"backup"}), entry("f", {"Primary"})};
  // Tags are compared with their case: "Primary" does not count as "primary", and "backup" alone
  // is not enough.
  EXPECT_EQ(chooseInstance(neither, true, random), nullptr);
  EXPECT_EQ(chooseInstance({}, false, random), nullptr);
}

TEST(ServiceChoice, OtherServicesPickEveryInstance) {
  std::mt19937_64 random(7);
  const std::vector<consul::ServiceEntry> three = {entry("a", {}), entry("b", {"primary"}), entry("c", {})};
  std::map<std::string, int> seen;
  // An even choice gives about 100 hits for each of the three instances in 300 draws. The bound of
  // 50 below leaves room for chance, and the fixed seed makes the engine's sequence the same on
  // every run.
  for (int i = 0; i < 300; ++i) ++seen[chooseInstance(three, false, random)->Service.ID];
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& [id, n] : seen) EXPECT_GT(n, 50) << id;
}

TEST(ServiceChoice, HostPortFallsBackToTheNodeAddress) {
  EXPECT_EQ(hostPort(entry("a", {})), "10.0.0.9:8080");
  EXPECT_EQ(hostPort(entry("a", {}, "")), "10.0.0.1:8080");
  // An IPv6 address needs the brackets, since its own colons would otherwise run into the one
  // before the port.
  EXPECT_EQ(hostPort(entry("a", {}, "fd00::5")), "[fd00::5]:8080");
}

// Inputs the fuzzer found worth keeping: each must read without a crash
// (this test also runs under the address sanitizer).
TEST(LoadItems, FuzzCorpusReplays) {
  const auto corpus = ztest::CorpusFiles("consulutil/fuzz/corpus/consulutil_load_fuzz");
  // Without this check a wrong corpus path would leave the loop with nothing to do and the test
  // would pass unnoticed.
  EXPECT_FALSE(corpus.empty());
  for (const auto& [path, input] : corpus) {
    Items items;
    addItems(items, input, "\n");
    addItems(items, input, ",");
  }
}

}  // namespace
}  // namespace consulutil
