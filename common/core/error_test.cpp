/*
 * Checks what callers of the error and result types rely on. Errors match by identity, which a
 * context prefix keeps; system errors join operation, path and reason into one text; a result
 * holds either its value or its error.
 */
#include "common/core/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "common/core/result.h"

namespace core {
namespace {

TEST(Error, SentinelsCompareByIdentityNotText) {
  const Error a = Error::New("Key does not exist");
  const Error b = Error::New("Key does not exist");
  EXPECT_TRUE(a.Is(a));
  EXPECT_FALSE(a.Is(b));
  // Context puts "consul: " before the text but still answers to the error it wraps, so callers
  // can test for a sentinel through it.
  const Error wrapped = Error::Context("consul", a);
  EXPECT_EQ(wrapped.text(), "consul: Key does not exist");
  EXPECT_TRUE(wrapped.Is(a));
  EXPECT_FALSE(wrapped.Is(b));
  // Two empty errors match each other, while an error that is set does not match an empty one.
  EXPECT_TRUE(Error().Is(Error()));
  EXPECT_FALSE(wrapped.Is(Error()));
}

TEST(Error, OperatingSystemTexts) {
  // An empty path drops the space before it as well, as the dial row shows.
  struct Row { const char* op; const char* path; int err; const char* want; };
  const Row rows[] = {
      {"stat", "/x", ENOENT, "stat /x: no such file or directory"},
      {"dial tcp 127.0.0.1:1", "", ECONNREFUSED, "dial tcp 127.0.0.1:1: connection refused"},
      {"open", "/etc/shadow", EACCES, "open /etc/shadow: permission denied"},
  };
  for (const Row& r : rows) EXPECT_EQ(OSError(r.op, r.path, r.err).text(), r.want);
}

TEST(Result, ValueOrError) {
  Result<int> v = 3;
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 3);
  EXPECT_FALSE(v.error());
  Result<int> e = Error::New("bad");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "bad");
  EXPECT_EQ(e.value_or(7), 7);
  Result<void> ok = Ok();
  EXPECT_TRUE(ok);
  // For Result<void> an empty error is success; for a value it is a fault.
  Result<void> empty = Error();
  EXPECT_TRUE(empty);
  Result<int> fault = Error();
  EXPECT_FALSE(fault);
}

}  // namespace
}  // namespace core
