#include "common/event/publisher/http_publisher.h"

#include <gtest/gtest.h>

#include "common/event/metric/metric.h"
#include "testing/rest_testenv.h"

namespace event::publisher {
namespace {

TEST(HTTPPublisher, PostsEnvelopesAndReportsOtherStatuses) {
  rest::testenv::Env e;
  auto p = CustomHTTPPublisher(rest::PlainClient(), e.logon_server.url() + "/events");
  ASSERT_TRUE(p) << p.error().text();
  auto ev = New(event::metric::NewPayload("cpu", "1.0.0"));
  ASSERT_TRUE(ev);

  struct Row {
    int status;
    std::string err;
  } rows[] = {{200, ""}, {201, ""}, {202, "post failed with status code 202"},
              {204, "post failed with status code 204"}, {500, "post failed with status code 500"}};
  for (const auto& r : rows) {
    ztest::CannedResponse answer;
    answer.status = r.status;
    e.logon_server.SetResponse("POST", "/events", answer);
    auto res = (*p)->Publish(&*ev);
    EXPECT_EQ(res ? "" : res.error().text(), r.err) << r.status;
  }
  EXPECT_EQ((*p)->publishCount(), 2u);
  EXPECT_EQ((*p)->errorCount(), 3u);

  auto sent = e.logon_server.log().last();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/events");
  EXPECT_EQ(sent.header("Content-Type"), "application/vnd.zol.event+json");
  EXPECT_EQ(sent.body, *ev->MarshalJSON());
  EXPECT_TRUE(IsEventTimeStamp(ev->Headers.at("zol-published-timestamp")));
  EXPECT_EQ((*p)->totalPublishSize(), 2 * sent.body.size());
  EXPECT_NE(e.Logs().find("httpPublish"), std::string::npos);

  EXPECT_TRUE((*p)->Shutdown());
  // Nothing listening: a transport error.
  auto gone = CustomHTTPPublisher(rest::PlainClient(), "http://127.0.0.1:1/events");
  EXPECT_FALSE((*gone)->Publish(&*ev));
}

TEST(HTTPPublisher, Construction) {
  EXPECT_EQ(CustomHTTPPublisher(nullptr, "http://h/").error().text(), "missing http.Client");
  EXPECT_FALSE(CustomHTTPPublisher(rest::PlainClient(), "not a url"));
  EXPECT_FALSE(CustomHTTPPublisher(rest::PlainClient(), "ftp://h/x"));

  // On the program's REST client; its error is returned.
  rest::testenv::Env e;
  EXPECT_TRUE(NewHTTPPublisher("http://127.0.0.1:1/x"));
  e.Set("KIV_OAUTH_CLIENT_SECRET", "s");
  EXPECT_FALSE(NewHTTPPublisher("http://127.0.0.1:1/x"));  // a secret but no logon service
  // The logged URL carries no password.
  e.clean.env.Unset("KIV_OAUTH_CLIENT_SECRET");
  auto p = NewHTTPPublisher("http://u:pw-XYZ@127.0.0.1:1/x");
  ASSERT_TRUE(p);
  auto ev = New(event::metric::NewPayload("cpu", "1.0.0"));
  auto res = (*p)->Publish(&*ev);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text().find("pw-XYZ"), std::string::npos) << res.error().text();
  EXPECT_EQ(e.Logs().find("pw-XYZ"), std::string::npos) << e.Logs();
}

}  // namespace
}  // namespace event::publisher
