/*
 * Checks that a Host header value is reduced to a bare lower-case name, and that the set of local
 * names holds its entries in that same form, so a reduced name can be looked up in it directly.
 */
#include "common/sysutil/localnames.h"

#include <gtest/gtest.h>

#include "common/core/text.h"
#include "common/sysutil/hostname.h"

namespace sysutil {
namespace {

// A colon inside an unbracketed IPv6 address is not a port separator: "fe80::1" comes back whole,
// while "[::1]:7084" gives "::1".
TEST(HostHeaderName, HostWithoutPortBracketsOrCase) {
  struct {
    std::string in, want;
  } rows[] = {
      {"Drop.Example:7084", "drop.example"},
      {"drop.example.", "drop.example"},
      {"drop.example.:80", "drop.example"},
      {"[::1]:7084", "::1"},
      {"[::1]", "::1"},
      {"::1", "::1"},
      {"fe80::1", "fe80::1"},
      {"127.0.0.1:7084", "127.0.0.1"},
      {" localhost ", "localhost"},
      {"", ""},
      {"[::1", "[::1"},
  };
  for (const auto& row : rows) EXPECT_EQ(HostHeaderName(row.in), row.want) << row.in;
}

TEST(LocalHostNames, LoopbackAndTheHostsOwnName) {
  const auto names = LocalHostNames();
  for (const char* n : {"localhost", "127.0.0.1", "::1"}) EXPECT_EQ(names.count(n), 1u) << n;
  EXPECT_EQ(names.count(HostHeaderName(Hostname())), 1u) << Hostname();
  for (const auto& n : names) EXPECT_EQ(n, core::ToLower(n));
  EXPECT_EQ(names.count("evil.example"), 0u);
}

}  // namespace
}  // namespace sysutil
