#include "common/core/redact.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(Redact, URIsInText) {
  struct {
    const char* in;
    const char* masked;
    const char* stripped;
  } rows[] = {
      {"amqp://u:p@h/", "amqp://u:********@h/", "amqp://h/"},
      {"dial amqps://guest:g@st@host:5671 failed", "dial amqps://guest:********@host:5671 failed",
       "dial amqps://host:5671 failed"},
      {"http://user@h/p", "http://user@h/p", "http://h/p"},
      {"http://h/p?u=a@b", "http://h/p?u=a@b", "http://h/p?u=a@b"},
      {"no uri :// here", "no uri :// here", "no uri :// here"},
      {"a://x:1@h b://y:2@k", "a://x:********@h b://y:********@k", "a://h b://k"},
      // Unencoded "/", "?" or "#" in a password; ports and bracketed hosts are no password.
      {"amqp://u:pa/ss@h/v", "amqp://u:********@h/v", "amqp://h/v"},
      {"x=postgres://u:p?w#d@db:5432/app y", "x=postgres://u:********@db:5432/app y", "x=postgres://db:5432/app y"},
      {"http://u:/pw@h", "http://u:********@h", "http://h"},
      {"http://h:8080/p?u=a@b", "http://h:8080/p?u=a@b", "http://h:8080/p?u=a@b"},
      {"http://[::1]:80/x@y", "http://[::1]:80/x@y", "http://[::1]:80/x@y"},
      {"http://h:x/p then u@k", "http://h:x/p then u@k", "http://h:x/p then u@k"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(MaskURIPasswords(r.in, "********"), r.masked) << r.in;
    EXPECT_EQ(StripURIUserInfo(r.in), r.stripped) << r.in;
  }
}

TEST(Redact, EmptyMaskKeepsTheUserName) {
  EXPECT_EQ(MaskURIPasswords("dial amqp://u:p/w?x#@h:5672/v", ""), "dial amqp://u@h:5672/v");
  EXPECT_EQ(MaskURIPasswords("amqp://u@h/", ""), "amqp://u@h/");
}

}  // namespace
}  // namespace core
