// The buffered run: one run cycle of one task whose collector runs as a
// child process in a process group of its own under the task's time limit,
// its output kept in memory, followed by the task's statistics, its wait
// for the next start and its final status.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/core/process.h"
#include "xm/exec/xmrunctx.h"
#include "xm/os/xmproc_linux.h"

namespace xm {

// The run cycle; ends by sending exactly one completion record (none when
// the scheduling cycle ended first).
void execTaskNP(RunContext& c);

// How much of a collector's standard output and error a run keeps; the
// rest is read and counted but dropped.
inline constexpr std::size_t kRunOutputLimit = std::size_t(16) << 20;

// --- steps the executors share ---------------------------------------------------

// The pre-run waits, the start time, the host name and the start record;
// clears the four last-run buffers when asked. False when the scheduling
// cycle ended meanwhile.
bool beginRun(RunContext& c, bool clearLastRun);
// The directory the task's programs are found in (-path, else the agent's
// working directory), with its debug record.
std::string programDir(TaskInfo& t, std::int64_t tid);
// A program the run can start: a regular file with an execute bit for this
// user. Directories and plain files are refused before any start.
bool executableFile(const std::string& path);
// A process's command: the located file and the words of its arguments.
core::ProcessOptions taskCommand(const std::string& program, const std::string& args);
// A time limit whose killer sets the run's timed-out mark, counts the
// task's time-outs and logs a signal it could not send; none without a limit.
std::unique_ptr<TimeLimit> armLimit(TaskInfo& t, const std::shared_ptr<TaskProcess>& p, core::Duration limit,
                                    bool group, std::shared_ptr<std::atomic<bool>> mark, std::int64_t tid,
                                    const std::string& name, const std::string& pgm, bool publisher);
// The run counts, processor time totals, averages, maxima and minima, and
// the publish end time.
void addRunStatistics(TaskInfo& t, double sys, double usr);
// The run's message volume and the volume totals.
void addVolume(TaskInfo& t, std::int64_t n);
// The end of a run that outlived its time limit: the status by
// timeOutAction, its record and the "TimedOut" completion.
void timedOutEnd(RunContext& c, const TaskInfoEx& a);
// The run's programs as found in the program directory (the publisher's
// only when the task has one) and their arguments masked for the records;
// logged as the run's current programs.
struct RunPrograms {
  bool publisher = false;
  std::string pgm1, arg1, pgm2, arg2;
};
RunPrograms runPrograms(const TaskInfoEx& a, std::int64_t tid, const std::string& dir);
// Each program checked before any start, with its located or not-found record.
bool locateCollector(const RunPrograms& r, std::int64_t tid, const std::string& name);
bool locatePublisher(const RunPrograms& r, std::int64_t tid, const std::string& name);
// The collector's command: a process group of its own, no input, its
// outputs piped, in its run environment. False, after the record, when the
// working directory check refuses the run.
bool collectorCommand(TaskInfo& t, std::int64_t tid, const TaskInfoEx& a, const std::string& pgm1,
                      core::ProcessOptions& cmd);
// The publisher's command: the agent's directory and environment, all three
// streams piped. It leads a process group of its own, so its time limit
// also ends what it started and that still holds its output streams.
core::ProcessOptions publisherCommand(const TaskInfoEx& a, const std::string& pgm2);
// The output accounting of a run: the publisher's output and error texts
// (with a publisher) and the collector's error text, each counted in the
// error line count and logged while the task has fewer than 10 errors;
// kept in the last-run buffers when asked.
void accountRunOutput(TaskInfo& t, std::int64_t tid, const RunPrograms& r, const ProcessEnd* pub,
                      const ProcessEnd& collector, bool keep, std::int64_t errorCount);
// The run's stop time, its end record at that loquacity and the wait for
// the next period; false when the scheduling cycle ended meanwhile.
bool endRun(RunContext& c, int loquacity);
// The line count of a captured text, as the error counts take it.
std::int64_t lineCount(const std::string& s);

}  // namespace xm
