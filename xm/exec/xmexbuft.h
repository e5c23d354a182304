// The buffered run: one run cycle of one task whose collector runs as a
// child process in a process group of its own under the task's time limit,
// its output kept in memory, followed by the task's statistics, its wait
// for the next start and its final status.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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
// One captured text: kept in `last` (when given), its lines counted, logged
// while the task has fewer than 10 errors.
void accountOutput(TaskInfo& t, const Captured& text, std::string TaskInfo::*last, std::int64_t errorCount,
                   const std::function<void(const std::string&)>& log);
// The end of a run that outlived its time limit: the status by
// timeOutAction, its record and the "TimedOut" completion.
void timedOutEnd(RunContext& c, const TaskInfoEx& a);
// The line count of a captured text, as the error counts take it.
std::int64_t lineCount(const std::string& s);

}  // namespace xm
