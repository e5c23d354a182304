// The operator pages: exact documents for the fixed pages, the command
// words, the refusals of the environment and the shutdown, and the icon.
#include "rc/rcserver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rc/rc_testenv.h"
#include "testing/test_support.h"

namespace rc {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testenv::request;
using testenv::ServerTest;

const std::string kToken = "0123456789abcdef0123456789abcdef";

TEST_F(ServerTest, PagesByteForByte) {
  environ = {"HOME=/home/zol", "ZOL_TOKEN=abc", "KIV_AMQP_URI=amqp://zol:brokerpw@broker:5672/",
             "NOTE=<b>&'\"", "NOEQUALS"};
  Options u;
  u.ui = true;
  u.n = "drop<1>";
  make(u);
  server->stats().Success(Kind::file, 10);
  server->stats().Success(Kind::file, 5);
  server->stats().Success(Kind::pipe, 3);
  server->stats().Error(Kind::amqp);
  struct {
    const char* golden;
    Request r;
  } rows[] = {
      {"menu", request("GET", "/")},
      {"list", request("GET", "/ui list")},
      {"env", request("POST", "/ui env", {{"token", kToken}})},
      {"error", request("GET", "/<script>alert(1)</script>")},
  };
  for (auto& row : rows) {
    Reply w = serve(row.r);
    EXPECT_EQ(w.status, 200) << row.golden;
    EXPECT_EQ(w.contentType, "text/html; charset=utf-8");
    ztest::ExpectGolden(w.body, std::string("rc/testdata/") + row.golden + ".golden");
  }
}

TEST_F(ServerTest, CommandWords) {
  struct {
    bool ui;
    Request r;
    int status;
    std::string content;  // a part of the page
    std::string logged;   // the last record, "" for none
    int shutdowns;
  } rows[] = {
      {false, request("GET", "/"), 200, "-- About&nbsp;", "", 0},
      {false, request("POST", "/ui menu"), 200, "-- About&nbsp;", "", 0},
      {true, request("GET", "/"), 200, "<h3>Available commands are:</h3>", "", 0},
      {true, request("GET", "/ui"), 200, "<b>Error:</b> Invalid command options: /ui\n", "invalidUiCommand [cmds:[/ui]]",
       0},
      {true, request("GET", "/ui debug on"), 200, "<b>Error:</b> Invalid command options: /ui debug on\n",
       "invalidUiCommand [cmds:[/ui debug on]]", 0},
      {true, request("GET", "/ui Menu"), 200, "\nInvalid command: Menu\n", "Invalid command Menu detected", 0},
      {true, request("GET", "/ui debug"), 200, "-- Debug&nbsp;&nbsp;</b>\n<hr>\nDebug is off.\n", "", 0},
      {true, request("GET", "/ui version"), 200, "<td>kiv-live-drop</td><td>1.3.16</td>", "", 0},
      {true, request("GET", "/ui info"), 200, "<tr><td>Up time</td><td>0s</td></tr>", "", 0},
      {true, request("GET", "/ui list"), 200,
       "<tr><td>All</td><td style=\"text-align:right\">0</td><td style=\"text-align:right\">0</td>"
       "<td style=\"text-align:right\">0</td><td style=\"text-align:right\">0.0000</td>"
       "<td style=\"text-align:right\">0</td></tr>",
       "", 0},
      {true, request("GET", "/ui shutdown", {{"token", kToken}}), 403, "is taken only from this host",
       "Command shutdown refused: it is taken only as a POST from this host with the page's token "
       "(method GET, client 127.0.0.1:40123)",
       0},
      {true, request("POST", "/ui shutdown", {{"token", kToken}}, "", "192.0.2.7"), 403,
       "is taken only from this host", "Command shutdown refused: *", 0},
      {true, request("POST", "/ui shutdown", {{"token", "0123456789abcdef0123456789abcdee"}}), 403,
       "is taken only from this host", "Command shutdown refused: *", 0},
      {true, request("POST", "/ui shutdown"), 403, "is taken only from this host", "Command shutdown refused: *", 0},
      {true, request("GET", "/ui env"), 403, "is taken only from this host", "Command env refused: *", 0},
      {true, request("POST", "/ui env", {{"token", kToken}}, "", "::1"), 200, "<td>HOME</td><td>/home/zol</td>", "",
       0},
      {true, request("POST", "/ui shutdown", {{"token", kToken}}, "", "::ffff:127.0.0.1"), 200,
       "\nShutdown has been requested.\n", "", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.r.method + " " + row.r.path + " from " + row.r.remoteAddr);
    Options u;
    u.ui = row.ui;
    make(u);
    shutdowns = 0;
    Reply w = serve(row.r);
    EXPECT_EQ(w.status, row.status);
    EXPECT_THAT(w.body, HasSubstr(row.content));
    EXPECT_THAT(w.body, Not(HasSubstr("drop.example")));  // the Host header never makes a link
    EXPECT_EQ(shutdowns, row.shutdowns);
    auto got = messages();
    if (row.logged.empty()) {
      EXPECT_EQ(got.size(), 0u) << ::testing::PrintToString(got);
    } else {
      ASSERT_FALSE(got.empty());
      testenv::expectMessage(got.back(), row.logged);
    }
  }
}

TEST(Favicon, TwoSixteenColourImages) {
  const std::string& ico = favicon();
  auto u16 = [&](std::size_t at) { return static_cast<unsigned char>(ico[at]) | static_cast<unsigned char>(ico[at + 1]) << 8; };
  auto u32 = [&](std::size_t at) { return static_cast<unsigned>(u16(at)) | static_cast<unsigned>(u16(at + 2)) << 16; };
  ASSERT_EQ(ico.size(), 1078u);
  EXPECT_EQ(u16(0), 0);
  EXPECT_EQ(u16(2), 1);  // icon
  EXPECT_EQ(u16(4), 2);  // images
  struct {
    unsigned size, bytes, offset;
  } images[] = {{32, 744, 38}, {16, 296, 782}};
  for (std::size_t i = 0; i < 2; ++i) {
    const std::size_t e = 6 + 16 * i;
    EXPECT_EQ(static_cast<unsigned char>(ico[e]), images[i].size);
    EXPECT_EQ(static_cast<unsigned char>(ico[e + 1]), images[i].size);
    EXPECT_EQ(static_cast<unsigned char>(ico[e + 2]), 16u);
    EXPECT_EQ(u16(e + 6), 4);  // bits per pixel
    EXPECT_EQ(u32(e + 8), images[i].bytes);
    EXPECT_EQ(u32(e + 12), images[i].offset);
    const std::size_t h = images[i].offset;
    EXPECT_EQ(u32(h), 40u);
    EXPECT_EQ(u32(h + 4), images[i].size);
    EXPECT_EQ(u32(h + 8), 2 * images[i].size);
    EXPECT_EQ(u16(h + 14), 4);
  }
}

}  // namespace
}  // namespace rc
