#include "xm/console/xmhttpenv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/test_support.h"
#include "xm/console/xmhttp_testenv.h"

namespace xm {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(EnvPage, ShowsNoSecret) {
  testenv::ConsoleBench b;
  b.s.environment = std::vector<std::string>{
      "PATH=/usr/bin",
      "EQ=a=b=c",
      "NOEQ",
      "KIV_OAUTH_CLIENT_SECRET=v-secret-1",
      "CONSUL_TOKEN=v-secret-2",
      "CONSUL_HTTP_TOKEN=v-secret-3",
      "KIV_AMQP_URI=amqp://user:v-secret-4@broker:5672/vh",
      "CONSUL_HTTP_AUTH=user:v-secret-5",
      "my_api_key=v-secret-6",
      "DB_Passwd=v-secret-7",
      "OTHER_URL=https://u:v-secret-8@host/",
      "HTML=<script>x</script>",
  };
  auto page = b.get("/ui env").body;
  ztest::ExpectGolden(page, "xm/console/testdata/env_page.golden");
  EXPECT_THAT(page, Not(HasSubstr("v-secret")));
  EXPECT_THAT(page, HasSubstr("<tr><td>1</td><td>EQ</td><td>a=b=c</td></tr>"));
  EXPECT_THAT(page, HasSubstr("amqp://user:********@broker:5672/vh"));
  EXPECT_THAT(page, Not(HasSubstr("<script>")));
  // The agent's own environment by default.
  testenv::ConsoleBench own;
  EXPECT_THAT(own.get("/ui env").body, HasSubstr("<td>PATH</td>"));
}

}  // namespace
}  // namespace xm
