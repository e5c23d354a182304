/*
 * Checks the /proc readers from the inside out: first the two parsers over text held in constants,
 * then the functions that open files under a root directory, then the console pages built on them.
 * FakeProc writes a small process table into a temporary directory; the reader test and the golden
 * page test use it as procRoot, so what they read there does not depend on the host. Two tests
 * also look up the test's own process in the real /proc, and the last one replays stored fuzz
 * inputs.
 */
#include "xm/console/xmhttprocfs.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/test_support.h"
#include "xm/console/xmhttp_testenv.h"

namespace xm {
namespace {

using testenv::pages;

using ::testing::HasSubstr;
using ::testing::Not;

// Captured from a Linux host (the agent's own process), then trimmed where
// a test needs a field missing.
const std::string kStat =
    "21822 (zol-ops-agent) S 1 21819 6424 0 -1 4194560 100 3 7 0 25 11 2 1 20 0 9 0 73176 3133440 389 "
    "18446744073709551615 94588243349504 94588243369385 140723899080064 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0 "
    "94588243385392 94588243387008 94589301923840 140723899087097 140723899087117 140723899087117 140723899088875 0\n";
// RssAnon and NoNewPrivs have no member in TProcstatus, so the parser must pass over keys it does
// not know. VmPMD is absent for the missing-line check, and Groups holds only a blank for the
// check of a key without a value.
const std::string kStatus =
    "Name:\tzol-ops-agent\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t21822\nNgid:\t0\nPid:\t21822\nPPid:\t1\n"
    "TracerPid:\t0\nUid:\t1000\t1000\t1000\t1000\nGid:\t1001\t1001\t1001\t1001\nFDSize:\t256\nGroups:\t \n"
    "NStgid:\t21822\nNSpid:\t21822\nNSpgid:\t21819\nNSsid:\t6424\nVmPeak:\t    3060 kB\nVmSize:\t    3056 kB\n"
    "VmLck:\t       0 kB\nVmPin:\t       0 kB\nVmHWM:\t    1768 kB\nVmRSS:\t    1764 kB\nRssAnon:\t     116 kB\n"
    "VmData:\t     360 kB\nVmStk:\t     132 kB\nVmExe:\t      20 kB\nVmLib:\t    1528 kB\nVmPTE:\t      40 kB\n"
    "VmSwap:\t       0 kB\nHugetlbPages:\t       0 kB\nThreads:\t9\nSigQ:\t0/96347\nSigPnd:\t0000000000000000\n"
    "ShdPnd:\t0000000000000000\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000001000\nSigCgt:\t0000000180014a07\n"
    "CapInh:\t0000000000000000\nCapPrm:\t0000000000000000\nCapEff:\t0000000000000000\nCapBnd:\t000001ffffffffff\n"
    "CapAmb:\t0000000000000000\nNoNewPrivs:\t0\nSeccomp:\t2\nCpus_allowed:\tffff\nCpus_allowed_list:\t0-15\n"
    "Mems_allowed:\t00000000,00000001\nMems_allowed_list:\t0\nvoluntary_ctxt_switches:\t150\n"
    "nonvoluntary_ctxt_switches:\t14\n";

TEST(ProcReaders, StatLineWithOddNames) {
  // A name may hold blanks and parentheses: the fields begin after the last ")".
  auto p = parseProcstat(42, "42 (a) b (c)) R 7 8 9 0 -1 4194304 11 0 12 0 3 4 5 6 20 -5 2 0 99 1000 50 77 1 2 3\n");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->pid, 42);
  EXPECT_EQ(p->tcomm, "(a) b (c))");
  // A split at blanks, or at the first ")", would take b for the state and shift every later
  // field.
  EXPECT_EQ(p->state, "R");
  EXPECT_EQ(p->ppid, 7);
  EXPECT_EQ(p->sid, 9);
  EXPECT_EQ(p->ttyPgrp, -1);
  EXPECT_EQ(p->flags, 4194304u);
  EXPECT_EQ(p->minFlt, 11u);
  EXPECT_EQ(p->majFlt, 12u);
  EXPECT_EQ(p->utime, 3);
  EXPECT_EQ(p->cstime, 6);
  EXPECT_EQ(p->nice, -5);
  EXPECT_EQ(p->numThreads, 2);
  EXPECT_EQ(p->vsize, 1000u);
  EXPECT_EQ(p->rss, 50);
  EXPECT_EQ(p->rsslim, 77u);
  // The line goes on with 1 2 3 after the 77 of rsslim, so startCode would be 1 if the reader went
  // further.
  EXPECT_EQ(p->startCode, 0u) << "fields after rsslim are not read";

  auto real = parseProcstat(21822, kStat);
  ASSERT_TRUE(real);
  // 2 to the power of 64 minus 1: a signed 64-bit conversion would not hold it, so rsslim has to
  // be read as unsigned.
  EXPECT_EQ(real->rsslim, 18446744073709551615u);
  EXPECT_EQ(real->tcomm, "(zol-ops-agent)");

  // Short lines and numbers that do not convert give zeros; a flags word
  // beyond 32 bits is no number.
  auto shortLine = parseProcstat(5, "5 (x) S 1 x 3 0 0 4294967296");
  // After the name come state S, ppid 1, x for pgid, sid 3, two zeros for the tty fields and
  // 4294967296 for flags, one more than 32 bits hold. The x costs only its own field, and rss lies
  // beyond the end of the line.
  ASSERT_TRUE(shortLine);
  EXPECT_EQ(shortLine->ppid, 1);
  EXPECT_EQ(shortLine->pgid, 0);
  EXPECT_EQ(shortLine->flags, 0u);
  EXPECT_EQ(shortLine->rss, 0);
  auto nameOnly = parseProcstat(5, "5 (x)");
  ASSERT_TRUE(nameOnly);
  EXPECT_EQ(nameOnly->state, "");

  // In turn: no text at all, no parentheses, a closing one before the opening one, and an opening
  // one never closed. The 5 in the error is the pid argument, as the empty text has none to offer.
  for (std::string bad : {"", "5 x S 1", "5 )x( S 1", "5 (x S 1"}) {
    auto r = parseProcstat(5, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "Bad command (name) format for process ID: 5");
  }
}

TEST(ProcReaders, StatusLines) {
  auto s = parseProcstatus(21822, kStatus);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->Name, "") << "not read";
  // Only the first word of "S (sleeping)" is kept.
  EXPECT_EQ(s->State, "S");
  EXPECT_EQ(s->PPid, 1);
  EXPECT_EQ(s->Uid, 1000);
  EXPECT_EQ(s->Gid, 1001);
  EXPECT_EQ(s->Groups, "0") << "a key without a value reads as 0";
  EXPECT_EQ(s->VmSize, 3056);
  EXPECT_EQ(s->VmRSS, 1764);
  EXPECT_EQ(s->VmPMD, 0) << "missing line";
  EXPECT_EQ(s->SigQ, "0/96347");
  // The signal and capability masks are hexadecimal without a prefix, unlike the decimal sizes and
  // ids.
  EXPECT_EQ(s->SigCgt, 0x180014a07u);
  EXPECT_EQ(s->CapBnd, 0x1ffffffffffu);
  EXPECT_EQ(s->Seccomp, 2);
  EXPECT_EQ(s->Cpus_allowed, 0) << "more than two digits";
  EXPECT_EQ(s->Cpus_allowed_list, "0-15");
  EXPECT_EQ(s->Mems_allowed, "00000000,00000001");
  EXPECT_EQ(s->nonvoluntary_ctxt_switches, 14);

  auto partial = parseProcstatus(3, "State:\tZ (zombie)\nCpus_allowed:\t0f\nVmRSS:\tlots kB\nPPid:\t1\nPPid:\t2\n");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->State, "Z");
  // Two digits fit the 8-bit member, so 0f gives 15, while the ffff of the full capture gives 0.
  EXPECT_EQ(partial->Cpus_allowed, 0x0f);
  EXPECT_EQ(partial->VmRSS, 0);
  EXPECT_EQ(partial->PPid, 2) << "a later line replaces an earlier";
  EXPECT_EQ(partial->Groups, "");
  EXPECT_EQ(partial->SigQ, "");

  // 70000 digits exceed the 64 KiB (65536 bytes) allowed for a line, and the whole parse fails
  // although the State line before it was good.
  auto longLine = parseProcstatus(3, "State:\tS\nGroups:\t" + std::string(70000, '1') + "\n");
  ASSERT_FALSE(longLine);
  EXPECT_EQ(longLine.error().text(), "Error reading process information for 3");
}

// A /proc of fixtures: processes 1, 2, 10 and 42 whole, 7 whose status is
// gone (it ended while the table was read), and entries that are no
// processes.
struct FakeProc {
  ztest::TempDir dir{"fakeproc"};
  FakeProc() {
    dir.WriteFile("1/stat", "1 (init) S 0 1 1 0 -1 4194560 5 0 1 0 10 20 30 40 20 0 1 0 2 1000 30 100\n");
    dir.WriteFile("1/status", "State:\tS (sleeping)\nPid:\t1\nPPid:\t0\nVmSize:\t100 kB\nVmData:\t10 kB\n"
                              "Cpus_allowed:\tff\nMems_allowed:\t1\n");
    dir.WriteFile("2/stat", "2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 0 0 0 20 0 1 0 2 0 0 100\n");
    dir.WriteFile("2/status", "State:\tS (sleeping)\nPid:\t2\nPPid:\t0\n");
    // With stat but no status, 7 is still listed by proclist, and only procstatus fails for it.
    dir.WriteFile("7/stat", "7 (gone) Z 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 2 0 0 100\n");
    dir.WriteFile("10/stat", "10 (a <b>&c</b>) R 1 10 10 0 -1 4194304 1 2 3 4 5 6 7 8 20 0 1 0 2 0 0 100\n");
    dir.WriteFile("10/status", "State:\tR (running)\nPid:\t10\nPPid:\t1\nVmSize:\t5 kB\nVmData:\t6 kB\n");
    dir.WriteFile("42/stat", kStat);
    dir.WriteFile("42/status", kStatus);
    dir.WriteFile("99", "a file, not a process");
    dir.WriteFile("self/stat", "3 (self) S 0 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 2 0 0 100\n");
    // The name starts with digits but is no decimal number as a whole, so it must not be listed as
    // 123.
    dir.WriteFile("123abc/stat", "");
  }
};

TEST(ProcReaders, ListAndReadFromARoot) {
  FakeProc proc;
  // The order is numeric: sorted as text, 10 would come before 2.
  EXPECT_EQ(proclist(proc.dir.path()), (std::vector<std::int64_t>{1, 2, 7, 10, 42}));
  EXPECT_TRUE(proclist(proc.dir.Join("missing")).empty());
  auto gone = procstatus(7, proc.dir.path());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "Process information for 7 not found");
  EXPECT_EQ(procstat(8, proc.dir.path()).error().text(), "Process information for 8 not found");
  // A directory where the file should be cannot be read.
  ::mkdir(proc.dir.Join("11").c_str(), 0755);
  ::mkdir(proc.dir.Join("11/stat").c_str(), 0755);
  ::mkdir(proc.dir.Join("11/status").c_str(), 0755);
  // On Linux a directory can be opened for reading but not read, so this reaches the read failure
  // instead of "not found".
  EXPECT_EQ(procstat(11, proc.dir.path()).error().text(), "IO failure reading process information for process ID: 11");
  EXPECT_EQ(procstatus(11, proc.dir.path()).error().text(), "Error reading process information for 11");
  // The host's own list holds this process.
  auto own = proclist();
  // The binary search relies on proclist returning the ids in ascending order.
  EXPECT_TRUE(std::binary_search(own.begin(), own.end(), static_cast<std::int64_t>(::getpid())));
}


TEST(ProcPages, Golden) {
  FakeProc proc;
  testenv::ConsoleBench b;
  b.s.procRoot = proc.dir.path();
  // Covers the table, a whole process, the default process 1, one without a status file, an id
  // that does not exist, an argument that is no number, and one argument too many.
  std::string all = pages(b, {"/ui dprocesses", "/ui dprocess 42", "/ui dprocess", "/ui dprocess 7",
                              "/ui dprocess 4711", "/ui dprocess <b>abc", "/ui dprocess 1 2"});
  ztest::ExpectGolden(all, "xm/console/testdata/process_pages.golden");
  EXPECT_THAT(b.get("/ui dprocess <b>abc").body, Not(HasSubstr("<b>abc"))) << "the argument is escaped";
  EXPECT_THAT(all, Not(HasSubstr("<b>&c"))) << "the command name is escaped";
}

TEST(ProcPages, TheHostsOwnProcesses) {
  testenv::ConsoleBench b;
  auto table = b.get("/ui dprocesses");
  EXPECT_EQ(table.status, 200);
  EXPECT_THAT(table.body, HasSubstr("<a href=\"/ui%20dprocess%20" + std::to_string(::getpid()) + "\">"));
  auto self = b.get("/ui dprocess " + std::to_string(::getpid())).body;
  EXPECT_THAT(self, HasSubstr("<tr><td>Process ID</td><td align=right>" + std::to_string(::getpid()) + "</td>"));
  EXPECT_THAT(self, HasSubstr("<td>Mems_allowed</td>"));
}

TEST(ProcFuzzCorpus, Replay) {
  auto files = ztest::CorpusFiles("xm/fuzz/corpus/xm_procfs_fuzz");
  // Without this check a wrong corpus path would leave the loop with nothing to do and the test
  // would pass.
  EXPECT_FALSE(files.empty());
  // Each input must be read to a record or an error, without a crash.
  for (const auto& [path, bytes] : files) {
    (void)parseProcstat(1, bytes);
    (void)parseProcstatus(1, bytes);
  }
}

}  // namespace
}  // namespace xm
