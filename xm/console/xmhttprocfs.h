// The host's processes as Linux reports them under /proc: the readers of
// /proc/<pid>/stat and /proc/<pid>/status (parsers over text, so captured
// files test them), the process list, and the console's two process pages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.h"
#include "xm/console/xmhttputil.h"

namespace xm {

// One line of /proc/<pid>/stat, fields in the kernel's order. The reader
// fills the fields up to rsslim; the rest stay zero.
struct TProcstat {
  std::int64_t pid = 0;
  std::string tcomm;  // the command name with its parentheses
  std::string state;
  std::int64_t ppid = 0, pgid = 0, sid = 0, ttyNr = 0, ttyPgrp = 0;
  std::uint32_t flags = 0;
  std::uint64_t minFlt = 0, cminFlt = 0, majFlt = 0, cmajFlt = 0;
  std::int64_t utime = 0, stime = 0, cutime = 0, cstime = 0, priority = 0, nice = 0, numThreads = 0,
               itRealValue = 0;
  std::uint64_t startTime = 0, vsize = 0;
  std::int64_t rss = 0;
  std::uint64_t rsslim = 0;
  std::uint64_t startCode = 0, endCode = 0, startStack = 0, kstkesp = 0, kstkeip = 0, signal = 0, blocked = 0,
                sigignore = 0, sigcatch = 0, wchan = 0, nswap = 0, cnswap = 0;
  std::int64_t exit_signal = 0, processor = 0;
  std::uint64_t rtPriority = 0, policy = 0, delayacct_blkio_ticks = 0, guest_time = 0;
  std::int64_t cguest_time = 0;
  std::uint64_t start_data = 0, end_data = 0, start_brk = 0, arg_start = 0, arg_end = 0, env_start = 0, env_end = 0;
  std::int64_t exit_code = 0;
};

// The lines of /proc/<pid>/status the pages show. Sizes are in kB.
struct TProcstatus {
  std::string Name;        // not read
  std::uint16_t Umask = 0;  // not read
  std::string State;
  std::int64_t Tgid = 0, Ngid = 0, Pid = 0, PPid = 0, TracerPid = 0, Uid = 0, Gid = 0, FDSize = 0;
  std::string Groups;
  std::int64_t NStgid = 0, NSpid = 0, NSpgid = 0, NSsid = 0;
  std::int64_t VmPeak = 0, VmSize = 0, VmLck = 0, VmPin = 0, VmHWM = 0, VmRSS = 0, VmData = 0, VmStk = 0,
               VmExe = 0, VmLib = 0, VmPTE = 0, VmPMD = 0, VmSwap = 0, HugetlbPages = 0;
  std::int64_t Threads = 0;
  std::string SigQ;
  std::uint64_t SigPnd = 0, ShdPnd = 0, SigBlk = 0, SigIgn = 0, SigCgt = 0, CapInh = 0, CapPrm = 0, CapEff = 0,
                CapBnd = 0, CapAmb = 0;
  std::int64_t Seccomp = 0;
  std::uint8_t Cpus_allowed = 0;  // only a two-digit mask; else 0
  std::string Cpus_allowed_list, Mems_allowed, Mems_allowed_list;
  std::int64_t voluntary_ctxt_switches = 0, nonvoluntary_ctxt_switches = 0;
};

// The text of /proc/<pid>/stat read into the record. Error "Bad command
// (name) format for process ID: <pid>" when the parenthesised name is
// missing; numbers that do not convert, and missing fields, give 0.
core::Result<TProcstat> parseProcstat(std::int64_t pid, std::string_view text);
// The text of /proc/<pid>/status read into the record; missing lines give 0
// or "". Error "Error reading process information for <pid>" for a line
// longer than 64 KiB.
core::Result<TProcstatus> parseProcstatus(std::int64_t pid, std::string_view text);

// The readers over <procRoot>/<pid>/stat and .../status. Errors "Process
// information for <pid> not found" (cannot open), "IO failure reading
// process information for process ID: <pid>" (stat unreadable), "Error
// reading process information for <pid>" (status unreadable), and those of
// the parsers.
core::Result<TProcstat> procstat(std::int64_t pid, const std::string& procRoot = "/proc");
core::Result<TProcstatus> procstatus(std::int64_t pid, const std::string& procRoot = "/proc");

// The ids of the directories directly under procRoot whose names are
// decimal numbers, ascending; entries that vanish or cannot be read are
// passed over.
std::vector<std::int64_t> proclist(const std::string& procRoot = "/proc");

// "/ui dprocesses" and "/ui dprocess <pid>" (the caller passes "1" for no
// argument).
void displayProcesses(PageCtx& c);
void displayProces(PageCtx& c, const std::string& arg);

}  // namespace xm
