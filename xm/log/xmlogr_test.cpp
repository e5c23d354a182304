/*
 * Checks the logging front end through what it leaves behind: counter changes, the text taken with
 * testenv::takeLog, the console buffer and a real log file. The tests share the process-wide
 * logger and switches, so the fixture empties the log before each of its tests and puts the
 * switches back afterwards. The call counters keep growing, which is why Counts takes a snapshot
 * and the tests compare differences. The InitLogWtr test replaces the logger itself and has to
 * install the suite's set-up again at its end.
 */
#include "xm/log/xmlogr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "xm/xm_testenv.h"

namespace xm {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A file that cannot be opened reads as empty text, so a missing log shows up as a failed
// comparison.
std::string readFile(const std::string& name) {
  std::ifstream in(name);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Counter deltas around one call.
struct Counts {
  // The initializers read the atomics when a Counts is made, so it has to be made before the calls
  // under test.
  std::int64_t calls = LgCalls, info = LgCallsInfo, infoDel = LgCallsInfoDel, warn = LgCallsWarn,
               error = LgCallsError, debug = LgCallsDebug, debugDel = LgCallsDebugDel, recs = LgRecs;
};

class FrontEnd : public ::testing::Test {
 protected:
  void SetUp() override { testenv::takeLog(); }
  // These globals would change the outcome of later tests. The logger's level is kept apart from
  // Debug and needs its own reset.
  void TearDown() override {
    u.quiet = false;
    Loq = 6;
    Debug = false;
    agentLogger()->SetLevel(logging::Level::info);
    testenv::takeLog();
  }
};

TEST_F(FrontEnd, LoquacityLimit) {
  Counts c;
  // The limit is 6 here: 7 is dropped before lgm, so LgRecs stays put, while the 6 further down
  // passes because the limit is inclusive.
  lgi(7, "taskQuiesced", "tid", 1, "name", "A");
  EXPECT_EQ(LgCalls - c.calls, 1);
  EXPECT_EQ(LgCallsInfoDel - c.infoDel, 1);
  EXPECT_EQ(LgCallsInfo - c.info, 0);
  EXPECT_EQ(LgRecs - c.recs, 0);
  EXPECT_EQ(testenv::takeLog(), "");

  lgi(6, "taskQuiesced", "tid", 1, "name", "A");
  EXPECT_EQ(LgCallsInfo - c.info, 1);
  EXPECT_EQ(testenv::takeLog(), "Task1-A quiesced\n");
}

TEST_F(FrontEnd, QuietKeepsWarningsErrorsAndDebug) {
  u.quiet = true;
  Debug = true;
  // lgd looks at Debug alone, but the logger has a level of its own, so both are raised, as
  // setLogWtr does.
  agentLogger()->SetLevel(logging::Level::debug);
  Counts c;
  lgi(1, "taskQuiesced", "tid", 1, "name", "A");
  lgi(42, "taskQuiesced");  // not even checked under -quiet
  lgw("taskQuiesced", "tid", 2, "name", "B");
  lge("taskQuiesced", "tid", 3, "name", "C");
  lgd("appendTaskAddr", "tp", 4, "rtaddr", "0x1");
  // Both lgi calls are among the 5, since LgCalls goes up before the quiet test; they count
  // neither as written nor as suppressed.
  EXPECT_EQ(LgCalls - c.calls, 5);
  EXPECT_EQ(LgCallsInfo - c.info, 0);
  EXPECT_EQ(LgCallsWarn - c.warn, 1);
  EXPECT_EQ(LgCallsError - c.error, 1);
  EXPECT_EQ(LgCallsDebug - c.debug, 1);
  EXPECT_EQ(testenv::takeLog(),
            "Task2-B quiesced\nTask3-C quiesced\nAppend task program: 4, address: 0x1\n");
}

TEST_F(FrontEnd, DebugOffCountsOnly) {
  Counts c;
  lgd("appendTaskAddr", "tp", 4, "rtaddr", "0x1");
  EXPECT_EQ(LgCallsDebugDel - c.debugDel, 1);
  EXPECT_EQ(LgCallsDebug - c.debug, 0);
  EXPECT_EQ(testenv::takeLog(), "");
}

TEST_F(FrontEnd, InvalidLoquacityIsAFault) {
  // 0 and 10 are the nearest values outside the range. The range check comes before the limit
  // check, so 10 throws instead of being dropped as too detailed.
  for (int bad : {0, 10, -1}) {
    try {
      lgi(bad, "someId");
      ADD_FAILURE() << bad;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "Invalid loquacity on msgid: someId");
    }
  }
}

TEST_F(FrontEnd, ParametersAndLineCount) {
  Counts c;
  // A name without a value is dropped; a later pair replaces an earlier one.
  lgw("taskCollectorProcessKillFailed", "tid", 1, "name", "A", "pid", 5, "error", "x", "error", "two\nlines",
      "dangling");
  // One for the record and one for the line end inside the error value that was kept.
  EXPECT_EQ(LgRecs - c.recs, 2);
  EXPECT_EQ(testenv::takeLog(), "Task1-A Task main process 5 kill failed with error two\nlines\n");
  // An id no catalog knows is printed as the id.
  lge("noSuchMessageId", "a", 1);
  EXPECT_EQ(testenv::takeLog(), "noSuchMessageId\n");
}

TEST_F(FrontEnd, UiBufferIsHalvedOverItsLimit) {
  auto saved = u.maxuilog;
  u.maxuilog = 3;
  LgrUiBuf.reset();
  // Three records reach the limit without passing it, so nothing is trimmed yet.
  for (int i = 1; i <= 3; ++i) lgw("taskQuiesced", "tid", i, "name", "AAAAAAAAAA");
  EXPECT_EQ(LgBufRecs, 3);
  std::string before = LgrUiBuf.contents();
  // The size is stored before a record is appended, so after three records of 26 bytes it is 52,
  // not 78.
  EXPECT_EQ(LgBufBytes, static_cast<std::int64_t>(before.size() - std::string("Task3-AAAAAAAAAA quiesced\n").size()));
  lgw("taskQuiesced", "tid", 4, "name", "AAAAAAAAAA");
  std::string after = LgrUiBuf.contents();
  // The fourth record brings the count to 4, so 39 of the 78 bytes go before it is appended; the
  // kept half starts inside record 2 and holds 2 line ends.
  EXPECT_EQ(after, before.substr(before.size() / 2) + "Task4-AAAAAAAAAA quiesced\n");
  std::string kept = before.substr(before.size() / 2);
  EXPECT_EQ(LgBufRecs, std::count(kept.begin(), kept.end(), '\n'));  // the line ends kept by the halving
  // TearDown does not cover this option, so the test restores it.
  u.maxuilog = saved;
}

TEST(InitLogWtr, AppendsToTheLogFileAndStartsWithARecord) {
  std::string file = ::testing::TempDir() + "xm_log_" + std::to_string(::getpid());
  {
    std::ofstream f(file);
    f << "old\n";
  }
  UiLogBuffer* buf = InitLogWtr("XMA", false, "agent7", "1.3.104", "2026-01-02", file, false);
  EXPECT_EQ(buf, nullptr);
  lgw("taskQuiesced", "tid", 1, "name", "A");
  EXPECT_EQ(readFile(file),
            "old\nzol-ops-agent log started for server agent7 version 1.3.104 date 2026-01-02 on host testhost\n"
            "Task1-A quiesced\n");
  ::unlink(file.c_str());

  // A missing file is created, without execute bits.
  mode_t mask = ::umask(022);
  // Under the mask 022 the requested mode 0644 passes unchanged, so the mode check does not depend
  // on the caller's mask.
  buf = InitLogWtr("XMA", true, "agent7", "1.3.104", "2026-01-02", file, true);
  ::umask(mask);
  EXPECT_EQ(buf, &LgrUiBuf);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The earlier file was removed, so the start record, in its debug form, is the whole content.
  EXPECT_EQ(readFile(file), "Log started for agent7 version 1.3.104 date 2026-01-02 debug enabled\n");
  EXPECT_TRUE(Debug);
  EXPECT_EQ(Loq, 9);
  ::unlink(file.c_str());

  // Back to the suite's own set-up.
  std::string log = ::testing::TempDir() + "xm_test_" + std::to_string(::getpid()) + ".log";
  // Passing false for debug also turns Debug off and returns Loq to u.loquacity; the start record
  // logged here is then drained.
  InitLogWtr("XMA", false, "ops-agent", "1.3.104", "2026-01-01", log, true);
  testenv::takeLog();
}

}  // namespace
}  // namespace xm
