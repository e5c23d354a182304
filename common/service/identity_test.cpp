/*
 * Checks the identity derivations and the two name rules with tables of inputs. The derivations
 * are called directly, because the process-wide values are fixed on first use and could not be
 * varied from case to case.
 */
#include "common/service/identity.h"

#include <gtest/gtest.h>

namespace service {
namespace {

TEST(IdentityTest, ClientAndServiceID) {
  struct Case {
    const char* env;  // KIV_OAUTH_CLIENT_ID, nullptr for unset
    const char* client;
    const char* service;
  } cases[] = {
      {nullptr, "zol.ops", "ops"},
      {"", "zol.ops", "ops"},
      {"  \t", "zol.ops", "ops"},
      {"  zol.agent \n", "zol.agent", "agent"},
      {"zol.", "zol.", ""},
      {"ZOL.agent", "ZOL.agent", "ZOL.agent"},
      {"zol", "zol", "zol"},
      {"other.app", "other.app", "other.app"},
  };
  for (const auto& c : cases) {
    // The trimmed client id feeds the second derivation, the same chain that the process-wide
    // identity goes through.
    std::string client = ClientIDFrom(c.env);
    EXPECT_EQ(client, c.client) << (c.env ? c.env : "unset");
    EXPECT_EQ(ServiceIDFrom(client), c.service) << client;
  }
}

TEST(IdentityTest, ExecutableName) {
  // Expects the test binary to have this file name, so renaming the binary means changing this
  // line.
  EXPECT_EQ(BaseExecutable(), "common_service_test");
  EXPECT_EQ(BaseName("/usr/bin/zol-ops/"), "zol-ops");
  EXPECT_EQ(BaseName("kiv-oa"), "kiv-oa");
  EXPECT_EQ(BaseName(""), ".");
}

// "a.-b" is a valid key because a dot may be followed by any name character, not just one that can
// start a name.
TEST(IdentityTest, IsValidIDAndKey) {
  struct Case {
    const char* text;
    bool id;
    bool key;
  } cases[] = {
      {"nuva", true, true},     {"_x", true, true},    {"a-b_c9", true, true},   {"a.b-c_d", false, true},
      {"a.b.c", false, true},   {"a..b", false, false}, {"a.", false, false},    {".a", false, false},
      {"1a", false, false},     {"", false, false},    {"a b", false, false},    {"-a", false, false},
      {"a.-b", false, true},    {"a.1", false, true},  {"é", false, false},      {"a\n", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidID(c.text), c.id) << "id " << c.text;
    EXPECT_EQ(IsValidKey(c.text), c.key) << "key " << c.text;
  }
}

}  // namespace
}  // namespace service
