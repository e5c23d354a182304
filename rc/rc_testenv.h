// A live-drop server without HTTP for the handler tests: requests are built
// by hand and handed to ServeHTTP; the clock, token, host name and
// environment are fixed; log records go to a file of a temporary directory
// in the "file" layout, and the server's catalogs are registered.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/translate/translate.h"
#include "rc/rcserver.h"
#include "rc/resources/assets.h"
#include "testing/test_support.h"
#include "xl/xllogr.h"

namespace rc::testenv {

// 2018-03-02T15:10:57.123456789 in UTC.
inline core::Time fixedNow() { return core::Time::FromDate(2018, 3, 2, 15, 10, 57, 123456789, core::Zone::UTC()); }

inline Request request(std::string method, std::string path, Pairs params = {}, std::string body = {},
                       std::string addr = "127.0.0.1") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.params = std::move(params);
  r.body = std::move(body);
  r.host = "drop.example:7084";
  r.remoteAddr = std::move(addr);
  r.remotePort = 40123;
  return r;
}

// A record's message against the wanted text; a wanted text ending in "*"
// matches any message that begins with the rest.
inline void expectMessage(const std::string& got, const std::string& want) {
  if (!want.empty() && want.back() == '*') {
    EXPECT_EQ(got.substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << got;
  } else {
    EXPECT_EQ(got, want);
  }
}

// Every wanted message, in order, and nothing else.
inline void expectMessages(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
  for (std::size_t i = 0; i < got.size(); ++i) expectMessage(got[i], want[i]);
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool registered = translate::AddCatalogs({rc::resources::EmbeddedFiles, "resources"}).has_value();
    ASSERT_TRUE(registered);
    env.Unset("KIV_LOG_LEVEL");
    env.Unset("KIV_LOG_ENABLE");
    env.Set("KIV_LOG_FORMAT", "file");
    ::signal(SIGPIPE, SIG_IGN);  // as the program does: a child that has gone gives a write error
  }
  void TearDown() override { xl::InitLogWtr("", false, 0, "", false); }

  // A new server (and a fresh log) with these options; payloads go to the
  // directory dropDir() unless opath is set.
  LiveDrop& make(Options u = {}, PipeTask* pipe = nullptr) {
    std::filesystem::create_directories(dropDir());
    if (u.opath.empty()) u.opath = dropDir();
    std::filesystem::remove(logFile());
    xl::InitLogWtr(u.n, u.debug, 1, logFile(), u.q);
    Deps deps;
    deps.now = [this] { return now; };
    deps.environ = [this] { return environ; };
    deps.requestShutdown = [this] { ++shutdowns; };
    deps.token = "0123456789abcdef0123456789abcdef";
    deps.serverHost = "localhost";
    deps.hostNames = {"drop.example", "localhost", "127.0.0.1", "::1"};
    deps.pipeWait = pipeWait;
    deps.startTime = fixedNow();
    server = std::make_unique<LiveDrop>(u, pipe, deps);
    return *server;
  }

  Reply serve(const Request& r) {
    Reply w;
    server->ServeHTTP(r, w);
    return w;
  }

  std::string logFile() const { return dir.Join("server.log"); }
  std::string dropDir() const { return dir.Join("drop"); }

  // The messages of the records logged so far ("Copied 5 bytes to file x",
  // "invalidTagOnUrl [tag:date]"), without time, level and place.
  std::vector<std::string> messages() const { return ztest::LogMessages(dir.ReadFile("server.log").value_or("")); }

  ztest::TempDir dir;
  ztest::EnvGuard env;
  core::Time now = fixedNow();
  std::vector<std::string> environ = {"HOME=/home/zol"};
  int shutdowns = 0;
  std::chrono::milliseconds pipeWait{5000};  // how long a /pipe request waits for a place
  std::unique_ptr<LiveDrop> server;
};

}  // namespace rc::testenv
