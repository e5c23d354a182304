/*
 * Tests the logger through what ends up in real files and descriptors. The Logger fixture gives
 * each test a temporary directory and controlled KIV_LOG_ variables; a test calls InitLogWtr,
 * sends records and compares what reached the log file or a captured descriptor. The format
 * variable has to be set before InitLogWtr, which reads it while building the logger. TearDown
 * points the process-wide logger back at standard error, so that no test inherits another's
 * set-up.
 */
#include "xl/xllogr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "common/translate/translate.h"
#include "testing/test_support.h"

namespace xl {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Sends one of the process's descriptors (1 or 2) into a file while alive.
class FdCapture {
 public:
  FdCapture(int fd, const ztest::TempDir& dir) : fd_(fd), path_(dir.Join("fd" + std::to_string(fd))) {
    saved_ = ::dup(fd);
    int to = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(to, fd);
    ::close(to);
  }
  ~FdCapture() { restore(); }
  // Restores the descriptor and returns what was written to it.
  std::string text() {
    // Restoring first means that later output, such as a failed expectation, goes to the real
    // descriptor again and not into the file.
    restore();
    FILE* f = std::fopen(path_.c_str(), "r");
    std::string out;
    for (int c; f != nullptr && (c = std::fgetc(f)) != EOF;) out += static_cast<char>(c);
    if (f != nullptr) std::fclose(f);
    return out;
  }

 private:
  void restore() {
    // Gives a second call no effect: the destructor calls restore again after text() has already
    // done so.
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  std::string path_;
  int saved_ = -1;
};

class Logger : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Unset("KIV_LOG_LEVEL");
    env_.Unset("KIV_LOG_ENABLE");
    env_.Set("KIV_LOG_FORMAT", "message");
  }
  // Runs before dir_ is destroyed, so the logger no longer points to a file in a removed
  // directory.
  void TearDown() override { InitLogWtr("", false, 0, "", false); }
  std::string log() const { return dir_.ReadFile("x.log").value_or("<missing>"); }
  ztest::TempDir dir_;
  ztest::EnvGuard env_;
};

// The flags and the logger's level filter separately. In the third row KIV_LOG_LEVEL is debug, yet
// "d" is missing because Lgd tests the debug flag first; in the fifth row the debug flag sets the
// level to debug and so overrides "error", and all five records appear.
TEST_F(Logger, WhatEachCallWrites) {
  struct {
    bool debug, quiet;
    const char* level;   // KIV_LOG_LEVEL, nullptr unset
    const char* enable;  // KIV_LOG_ENABLE, nullptr unset
    const char* want;
  } rows[] = {
      {false, false, nullptr, nullptr, "i\nw\ne\nf\n"},
      {true, true, nullptr, nullptr, "w\ne\nf\nd\n"},
      {false, false, "debug", nullptr, "i\nw\ne\nf\n"},
      {false, false, "error", nullptr, "e\nf\n"},
      {true, false, "error", nullptr, "i\nw\ne\nf\nd\n"},
      {false, true, "bogus", nullptr, "w\ne\nf\n"},
      {true, false, nullptr, "FALSE", ""},
  };
  for (const auto& r : rows) {
    // The log is opened for appending, so without the removal a row would also see the records of
    // the row before.
    std::remove(dir_.Join("x.log").c_str());
    if (r.level) env_.Set("KIV_LOG_LEVEL", r.level); else env_.Unset("KIV_LOG_LEVEL");
    if (r.enable) env_.Set("KIV_LOG_ENABLE", r.enable); else env_.Unset("KIV_LOG_ENABLE");
    InitLogWtr("XLT", r.debug, 1, dir_.Join("x.log"), r.quiet);
    Lgi("i");
    Lgw("w");
    Lge("e");
    Lgf("f");
    Lgd("d");
    EXPECT_EQ(log(), r.want) << "debug " << r.debug << " quiet " << r.quiet << " level "
                             << (r.level ? r.level : "-") << " enable " << (r.enable ? r.enable : "-");
  }
}

TEST_F(Logger, KeysValuesSourceAndCallingPlace) {
  ASSERT_TRUE(translate::Add({{"GoMessages.properties", "xlTestCopied=Copied {{ .cnt }} bytes to file {{ .file }}\n"}}));
  env_.Set("KIV_LOG_FORMAT", "json");
  InitLogWtr("OLG", false, 1, dir_.Join("x.log"), false);
  EXPECT_EQ(Component(), "OLG");
  EXPECT_EQ(DebugLevel(), 1u);
  // Has to stay directly above the Lgi call, since the record is expected to name the following
  // line.
  const int line = __LINE__ + 1;
  // The trailing key has no value and is dropped, so the file placeholder finds nothing to show.
  Lgi("xlTestCopied", "cnt", 87, "file");
  Lgw("noText", "a", 1, "a", 2, "uri", "dial amqp://u:pw@h:5672/ failed");

  std::vector<nlohmann::json> recs;
  for (const auto& text : {log()}) {
    std::size_t pos = 0;
    for (std::size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
      recs.push_back(nlohmann::json::parse(text.substr(pos, nl - pos)));
  }
  ASSERT_EQ(recs.size(), 2u) << log();
  EXPECT_EQ(recs[0]["message"], "Copied 87 bytes to file <no value>");
  EXPECT_EQ(recs[0]["messageParameters"], nlohmann::json({{"cnt", "87"}}));
  EXPECT_EQ(recs[0]["source"], "OLG");
  EXPECT_EQ(recs[0]["level"], "info");
  EXPECT_EQ(recs[0]["properties"]["_sourceFile_"], "xllogr_test.cpp");
  EXPECT_EQ(recs[0]["properties"]["_lineNumber_"], std::to_string(line));
  EXPECT_EQ(recs[1]["message"], "noText");
  EXPECT_EQ(recs[1]["level"], "warn");
  EXPECT_EQ(recs[1]["messageParameters"],
            nlohmann::json({{"a", "2"}, {"uri", "dial amqp://u:********@h:5672/ failed"}}));
}

TEST_F(Logger, Destinations) {
  ::umask(022);
  // "stdout" exactly is standard output; other spellings are file names.
  {
    FdCapture out(STDOUT_FILENO, dir_);
    InitLogWtr("XLT", false, 1, "stdout", false);
    Lgi("toStdout");
    EXPECT_EQ(out.text(), "toStdout\n");
  }
  // The relative names below must land in the temporary directory, so the working directory is
  // changed here and put back afterwards.
  const std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  ::mkdir(dir_.Join("sub").c_str(), 0755);
  for (const char* name : {"STDOUT", "sub/stdout"}) {
    InitLogWtr("XLT", false, 1, name, false);
    Lgi("inFile");
    EXPECT_EQ(dir_.ReadFile(name).value_or("<missing>"), "inFile\n") << name;
  }
  ASSERT_EQ(::chdir(cwd.c_str()), 0);

  // An existing log is appended to, a second run after the first; a new one is 0644.
  dir_.WriteFile("x.log", "old\n", 0600);
  InitLogWtr("XLT", false, 1, dir_.Join("x.log"), false);
  Lgi("run1");
  InitLogWtr("XLT", false, 1, dir_.Join("x.log"), false);
  Lgi("run2");
  EXPECT_EQ(log(), "old\nrun1\nrun2\n");
  InitLogWtr("XLT", false, 1, dir_.Join("new.log"), false);
  Lgi("fresh");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Join("new.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A file that cannot be opened: every record fails, on standard error.
  FdCapture err(STDERR_FILENO, dir_);
  // O_CREAT makes a missing file but no missing directory, so this open fails with ENOENT.
  InitLogWtr("XLT", false, 1, dir_.Join("missing/x.log"), false);
  Lgi("lost");
  Lgw("lost");
  const std::string want = "Handler error: open " + dir_.Join("missing/x.log") + ": no such file or directory\n";
  // Each of the two records is attempted and fails on its own, hence the same line twice.
  EXPECT_EQ(err.text(), want + want);
}

TEST_F(Logger, UnknownFormatIsTheFileLayout) {
  env_.Set("KIV_LOG_FORMAT", "nosuchformat");
  InitLogWtr("XLT", false, 1, dir_.Join("x.log"), false);
  const int line = __LINE__ + 1;
  Lgw("plainId");
  EXPECT_THAT(log(), MatchesRegex("[0-9-]+T[0-9:.]+[-+][0-9:]+ WARN  \\[xllogr_test.cpp:" + std::to_string(line) +
                                  "\\] \\[XLT\\] - plainId\n"));
}

}  // namespace
}  // namespace xl
