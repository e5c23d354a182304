#include "common/rest/mask.h"

#include <gtest/gtest.h>

namespace rest {
namespace {

TEST(Mask, SecretNames) {
  for (const char* n : {"RABBIT_PASS", "DB_PASSWORD", "CONSUL_HTTP_TOKEN", "KIV_OAUTH_CLIENT_SECRET", "x_token",
                        "API_KEY", "ssh_key", "DB_PWD", "SMTP_PASSWD", "AWS_CREDENTIAL", "GIT_CREDENTIALS",
                        "CONSUL_HTTP_AUTH", "proxy_auth"}) {
    EXPECT_TRUE(IsSecretEnvName(n)) << n;
  }
  for (const char* n : {"PASSAGE", "TOKENS", "SECRETARY", "PATH", "KEYBOARD", "AUTHOR", "PWDX", "OLDPWDS"}) {
    EXPECT_FALSE(IsSecretEnvName(n)) << n;
  }
  for (const char* h : {"authorization", "Proxy-Authorization", "Cookie", "set-cookie", "X-Consul-Token"}) {
    EXPECT_TRUE(IsSecretHeader(h)) << h;
  }
  EXPECT_FALSE(IsSecretHeader("Accept"));
  EXPECT_EQ(MaskEnvValue("DB_PASS", "x"), "********");
  EXPECT_EQ(MaskEnvValue("consul_http_auth", "user:pw"), "********");
  EXPECT_EQ(MaskEnvValue("BROKER", "amqp://u:p@h:5672/v"), "amqp://u:********@h:5672/v");
  EXPECT_EQ(MaskHeaderValue("Cookie", "a=b"), "********");
  EXPECT_EQ(MaskHeaderValue("Accept", "*/*"), "*/*");
}

TEST(Mask, Dumps) {
  struct {
    const char* in;
    const char* want;
  } rows[] = {
      {"POST /t HTTP/1.1\nAuthorization: Basic abc\nX-Consul-Token: t\nAccept: */*\n\nbody",
       "POST /t HTTP/1.1\nAuthorization: ********\nX-Consul-Token: ********\nAccept: */*\n\nbody"},
      {"HTTP/1.1 200 OK\r\nSet-Cookie: s=1\r\n\r\n{\"access_token\" : \"a\\\"b\", \"n\":1}",
       "HTTP/1.1 200 OK\r\nSet-Cookie: ********\r\n\r\n{\"access_token\" : \"********\", \"n\":1}"},
      {"X\n\n{\"refresh_token\":123,\"id_token\":null}", "X\n\n{\"refresh_token\":\"********\",\"id_token\":\"********\"}"},
      {"X\n\ngrant_type=c&client_secret=s%20x&access_token=t", "X\n\ngrant_type=c&client_secret=********&access_token=********"},
      {"GET /x?access_token=abc&y=1 HTTP/1.1\n\n", "GET /x?access_token=********&y=1 HTTP/1.1\n\n"},
      {"X\n\n{\"my_client_secret\":\"keep\",\"note\":\"client_secret\"}",
       "X\n\n{\"my_client_secret\":\"keep\",\"note\":\"client_secret\"}"},
      {"X\nCookie: c\n\nAuthorization: in the body stays", "X\nCookie: ********\n\nAuthorization: in the body stays"},
      {"X\n\n{\"client_secret\":[\"a\",{\"b\":\"]}\"}],\"n\":1}", "X\n\n{\"client_secret\":\"********\",\"n\":1}"},
      {"X\n\n{\"access_token\": {\"v\":[1,2]}, \"id_token\":[[\"x\"", "X\n\n{\"access_token\": \"********\", \"id_token\":\"********\""},
  };
  for (const auto& r : rows) EXPECT_EQ(MaskDump(r.in), r.want) << r.in;
}

}  // namespace
}  // namespace rest
