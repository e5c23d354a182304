// The statistics, the dispatch and the /log end point, on a server without
// HTTP; and the pipe task with real children.
#include "rc/rcserver.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rc/rc_testenv.h"
#include "rc/rcpipe.h"

namespace rc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testenv::request;
using testenv::ServerTest;

// The files of a directory, names ascending.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string kPid = std::to_string(::getpid());

TEST(FileNames, BadCharactersRemoved) {
  struct {
    std::string in, want;
  } rows[] = {
      {"../etc", "etc"},
      {".json", "json"},
      {"a/b\\c.d e@f-g:h#i%j*k", "abcdefghijk"},
      {"2018-03-02T15:10:57.123+01:00", "20180302T151057123+0100"},
      {std::string("nul\0byte", 8), "nulbyte"},
      {"ok_Name+1", "ok_Name+1"},
      {"/.@-", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(rmBadFileNameChars(row.in), row.want) << row.in;
}

TEST(Statistics, EachUpdateKeepsKindAndTotalsTogether) {
  Stats s;
  s.Success(Kind::file, 10);
  s.Success(Kind::file, 20);
  s.Success(Kind::amqp, 6);
  s.Error();
  s.Error(Kind::pipe);
  const Statistics got = s.Snapshot();
  EXPECT_EQ(got.file.totalBytes, 30u);
  EXPECT_EQ(got.file.numCopies, 2u);
  EXPECT_EQ(got.file.lastBytes, 20u);
  EXPECT_DOUBLE_EQ(got.file.avgtBytes, 15.0);  // the kind's own total over its own count
  EXPECT_EQ(got.amqp.numCopies, 1u);
  EXPECT_DOUBLE_EQ(got.amqp.avgtBytes, 6.0);
  EXPECT_EQ(got.pipe.numCopies, 0u);
  EXPECT_EQ(got.pipe.errorCount, 1u);
  EXPECT_EQ(got.all.totalBytes, 36u);
  EXPECT_EQ(got.all.numCopies, 3u);
  EXPECT_EQ(got.all.lastBytes, 6u);
  EXPECT_DOUBLE_EQ(got.all.avgtBytes, 12.0);
  EXPECT_EQ(got.all.errorCount, 2u);
  EXPECT_EQ(got.file.errorCount + got.amqp.errorCount, 0u);
}

TEST_F(ServerTest, PayloadFileNames) {
  struct {
    const char* label;
    Pairs params;
    std::string body;
    core::Time at;
    std::string file;  // a regular expression
    std::vector<std::string> logged;
  } rows[] = {
      {"no escape from the directory", {{"name", "../etc"}, {"type", ".json"}}, "{\"a\":1}", testenv::fixedNow(),
       "etc\\.P" + kPid + "C0\\.json", {"Copied 7 bytes to file " + std::string("*")}},
      {"defaults", {{"name", "@@.."}, {"tag", "num"}}, "x", testenv::fixedNow(), "payload\\.P" + kPid + "C0\\.txt",
       {"nameNotSpecifiedPayloadUsed", "typeNotSpecifiedTxtUsed", "Copied 1 bytes to file *"}},
      {"time in capitals", {{"name", "p"}, {"type", "json"}, {"tag", "TIME"}}, "", testenv::fixedNow(),
       "p\\.D20180302T151057123456789Z\\.json", {"Copied 0 bytes to file *"}},
      {"time keeps a plus sign",
       {{"name", "p"}, {"type", "json"}, {"tag", "time"}},
       "",
       testenv::fixedNow().In(core::Zone::Fixed("", 3600)),
       "p\\.D20180302T161057123456789\\+0100\\.json",
       {"Copied 0 bytes to file *"}},
      {"uid", {{"name", "p"}, {"type", "json"}, {"tag", "uid"}}, "u", testenv::fixedNow(),
       "p\\.U[0-9a-f]{32}\\.json", {"Copied 1 bytes to file *"}},
      {"unknown tag", {{"name", "p"}, {"type", "json"}, {"tag", "date"}}, "u", testenv::fixedNow(),
       "p\\.U[0-9a-f]{32}\\.json", {"invalidTagOnUrl [tag:date]", "Copied 1 bytes to file *"}},
      {"first value counts", {{"name", "a"}, {"name", "b"}, {"type", "t"}}, "", testenv::fixedNow(),
       "a\\.P" + kPid + "C0\\.t", {"Copied 0 bytes to file *"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::filesystem::remove_all(dropDir());
    now = row.at;
    make();
    serve(request("POST", "/log", row.params, row.body));
    auto files = filesIn(dropDir());
    ASSERT_EQ(files.size(), 1u) << ::testing::PrintToString(files);
    EXPECT_TRUE(std::regex_match(files[0], std::regex(row.file))) << files[0];
    EXPECT_EQ(readAll(dropDir() + "/" + files[0]), row.body);
    testenv::expectMessages(messages(), row.logged);
    EXPECT_EQ(server->stats().Snapshot().file.numCopies, 1u);
  }
}

TEST_F(ServerTest, PayloadFileFailuresStoreNothingAndCount) {
  struct {
    const char* label;
    std::string opath;      // "" for the drop directory
    bool readFails;
    bool existing;          // a file of the first name is there already
    std::string wantFile;   // the file stored, "" for none
    std::uint64_t errors, fileErrors;
    std::string logged;     // the first record
  } rows[] = {
      {"name taken", "", false, true, "etc.P" + kPid + "C1.json", 0, 0, "Copied 3 bytes to file *"},
      {"no directory", "/nonexistent/drop", false, false, "", 1, 0,
       "Failed to create file /nonexistent/drop/etc.P" + kPid +
           "C0.json due to error open /nonexistent/drop/etc.P" + kPid + "C0.json: no such file or directory"},
      {"read failed", "", true, false, "", 1, 0, "Failed to aquire payload body, error connection reset"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::filesystem::remove_all(dropDir());
    Options u;
    u.opath = row.opath;
    make(u);
    const std::string first = dropDir() + "/etc.P" + kPid + "C0.json";
    if (row.existing) dir.WriteFile("drop/etc.P" + kPid + "C0.json", "old");
    Request r = request("POST", "/log", {{"name", "etc"}, {"type", "json"}}, "new");
    if (row.readFails) r.bodyError = core::Error::New("connection reset");
    serve(r);
    std::vector<std::string> want;
    if (row.existing) want.push_back(std::filesystem::path(first).filename().string());
    if (!row.wantFile.empty()) want.push_back(row.wantFile);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(filesIn(dropDir()), want);
    if (row.existing) {
      EXPECT_EQ(readAll(first), "old");
    }
    if (!row.wantFile.empty()) {
      EXPECT_EQ(readAll(dropDir() + "/" + row.wantFile), "new");
    }
    const Statistics s = server->stats().Snapshot();
    EXPECT_EQ(s.all.errorCount, row.errors);
    EXPECT_EQ(s.file.errorCount, row.fileErrors);
    auto got = messages();
    ASSERT_FALSE(got.empty());
    testenv::expectMessage(got[0], row.logged);
  }
}

TEST_F(ServerTest, DispatchByFirstPathWord) {
  struct {
    std::string method, path;
    std::string want;  // a part of the reply
  } rows[] = {
      {"POST", "/log", "2018-03-02T15:10:57.123456789Z OK\n"},
      {"GET", "/log more text", "2018-03-02T15:10:57.123456789Z OK\n"},
      {"DELETE", "/log?=&name=x", "2018-03-02T15:10:57.123456789Z OK\n"},
      {"POST", "/logs", "<b>Error:</b> Invalid command options: /logs\n"},
      {"GET", "", "<b>Error:</b> Invalid command options: \n"},
      {"POST", "/pipe", "<b>Error:</b> Invalid command options: /pipe\n"},
      {"GET", "/<i>x</i>", "Invalid command options: /&lt;i&gt;x&lt;/i&gt;\n"},
  };
  Options u;
  u.verbose = true;
  make(u);
  for (const auto& row : rows) {
    Reply w = serve(request(row.method, row.path, {}, "b"));
    EXPECT_EQ(w.status, 200) << row.path;
    EXPECT_THAT(w.body, HasSubstr(row.want)) << row.path;
  }
}

TEST_F(ServerTest, RefusedBodyReachesNoEndPoint) {
  make();
  Request r = request("POST", "/log", {}, "");
  r.bodyError = core::Error::New("request body larger than 33554432 bytes");
  r.bodyRefusal = 413;
  Reply w = serve(r);
  EXPECT_EQ(w.status, 413);
  EXPECT_EQ(w.body, "request body larger than 33554432 bytes\n");
  EXPECT_THAT(filesIn(dropDir()), IsEmpty());
  EXPECT_EQ(server->stats().Snapshot().all.errorCount, 1u);
  EXPECT_THAT(messages(), ElementsAre("Failed to aquire payload body, error request body larger than 33554432 bytes"));
}

TEST_F(ServerTest, DebugRecordsMaskSecretsAndNameTheFileStored) {
  Options u;
  u.debug = true;
  make(u);
  Request r = request("POST", "/log", {{"token", "pagetokenvalue"}, {"client_secret", "formsecret"}, {"name", "n"}, {"tag", "uid"}},
                      R"({"access_token":"bodysecret","x":1})");
  r.headers = {{"authorization", "Bearer headersecret"},
               {"x-target", "amqp://user:uripass@broker/"},
               {"accept", "*/*"}};
  serve(r);
  std::string all;
  for (const auto& m : messages()) all += m + "\n";
  for (const char* secret : {"pagetokenvalue", "formsecret", "bodysecret", "headersecret", "uripass"}) {
    EXPECT_THAT(all, Not(HasSubstr(secret))) << secret;
  }
  EXPECT_THAT(all, HasSubstr("Server remote header: map[Accept:[*/*] Authorization:[********] "
                             "X-Target:[amqp://user:********@broker/]]"));
  EXPECT_THAT(all, HasSubstr("Server request details- Form:map[client_secret:[********] name:[n] "
                             "tag:[uid] token:[********]] Path:/log Scheme:"));
  EXPECT_THAT(all, HasSubstr("Server remote address: 127.0.0.1:40123"));
  // The tag logged is the one in the file's name.
  auto files = filesIn(dropDir());
  ASSERT_EQ(files.size(), 1u);
  const std::string tag = files[0].substr(2, 33);
  EXPECT_THAT(all, HasSubstr("Server log request parameter, name: n, type: txt, tag: " + tag + "\n"));
}

// The pipe task against real children: a program that is not there, one
// that ends at the end of its input, and one that does not and is ended.
TEST_F(ServerTest, PipeTaskStartsWritesAndEndsItsChild) {
  struct {
    const char* label;
    std::string program, args;
    bool piping;
    std::string ended;  // the end record
  } rows[] = {
      {"not found", "no-such-program-for-live-drop", "", false,
       "pipePgmProcessEnded [err:exec: \"no-such-program-for-live-drop\": executable file not found in $PATH "
       "pgm1:no-such-program-for-live-drop status1:]"},
      {"not executable", "/etc/passwd", "", false, "pipePgmProcessEnded [err:exec: \"/etc/passwd\": *"},
      {"ends at end of input", "cat", "", true, "pipePgmProcessEnded [err:<nil> pgm1:cat status1:exit status 0]"},
      {"ignores its input", "sleep", "30", true,
       "pipePgmProcessEnded [err:<nil> pgm1:sleep status1:signal: terminated]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    make();
    const auto started = std::chrono::steady_clock::now();
    {
      PipeTask pipe;
      pipe.Start(row.program, row.args);
      for (int i = 0; i < 100 && !pipe.Piping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(pipe.Piping(), row.piping);
      if (row.piping) {
        EXPECT_TRUE(pipe.Write("some input\n"));
      }
      pipe.Stop(std::chrono::milliseconds(300));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    auto got = messages();
    ASSERT_FALSE(got.empty());
    testenv::expectMessage(got.back(), row.ended);
  }
}

TEST_F(ServerTest, PipeWriteAfterTheChildEndedIsCounted) {
  PipeTask pipe;
  pipe.Start("true", "");
  Options u;
  u.verbose = true;
  make(u, &pipe);
  for (int i = 0; i < 200 && messages().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Reply w = serve(request("POST", "/pipe", {}, "data"));
  EXPECT_EQ(w.body, "2018-03-02T15:10:57.123456789Z OK\n");
  const Statistics s = server->stats().Snapshot();
  EXPECT_EQ(s.pipe.errorCount, 1u);
  EXPECT_EQ(s.all.errorCount, 1u);
  EXPECT_THAT(messages().back(), "pipeCopyFailure [error:write |1: broken pipe]");
  pipe.Stop(std::chrono::seconds(1));
}

}  // namespace
}  // namespace rc
