// The buffered run: one run cycle of one task whose collector runs as a
// child process in a process group of its own under the task's time limit,
// its output kept in memory, followed by the task's statistics, its wait
// for the next start and its final status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "xm/exec/xmpubfeed.h"
#include "xm/exec/xmrunctx.h"
#include "xm/os/xmproc_linux.h"

namespace xm {

// The run cycle; ends by sending exactly one completion record (none when
// the scheduling cycle ended first).
void execTaskNP(RunContext& c);

// --- steps the executors share ---------------------------------------------------

// Which last-run buffers a run empties at its start.
enum class LastRun {
  kKeep,       // all four stay as an earlier run left them
  kCollector,  // the collector's output and error only
  kAll,
};
// The pre-run waits, the start time, the host name and the start record,
// after emptying the buffers `clear` names. False when the scheduling
// cycle ended or the task was stopped meanwhile (statusCheckpoint: its
// record is then sent).
bool beginRun(RunContext& c, LastRun clear);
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
// logged, with the program directory, as the run's current programs. A run
// that publishes in process forms no publisher path (`publisherPaths`
// false) and logs its collector alone.
struct RunPrograms {
  bool publisher = false;
  std::string pgm1, arg1, pgm2, arg2;
};
RunPrograms runPrograms(const TaskInfoEx& a, std::int64_t tid, const std::string& dir, bool publisherPaths = true);
// The end of a run that failed before its collector started: the error
// exit (errorExit) and its record.
void errorEnd(RunContext& c, std::string_view status);

// How an executor's runs begin (startRun).
struct RunForm {
  LastRun clear = LastRun::kKeep;
  // The program directory when the working directory cannot be read.
  std::string_view unreadable = "@@@error@@@";
  // The task's publisher is a process: located and its command made.
  bool publisherPaths = true;
  // -path is logged (when set) before the programs are.
  bool logExePath = false;
  // The command's start time is taken once the collector is located, not
  // by the executor when it starts the collector.
  bool stampAtLocate = false;
  // The end of a run whose programs are missing or whose command is refused.
  void (*fail)(RunContext&, std::string_view status) = &errorEnd;
};
// What startRun settled for the run.
struct RunStart {
  TaskInfoEx a;
  RunPrograms r;
  core::ProcessOptions cmd;     // the collector's
  core::ProcessOptions pubCmd;  // the publisher's, with a publisher process
};
// The prelude every external run shares: beginRun, the run's programs,
// the collector located and its command made, then (with a publisher
// process) the publisher located and its command made. None when the run
// ended there: after form.fail, or when the cycle ended or the task was
// stopped (beginRun).
std::optional<RunStart> startRun(RunContext& c, const RunForm& form);

// Each program checked before any start, with its located or not-found record.
bool locateCollector(const RunPrograms& r, std::int64_t tid, const std::string& name, core::ExecutableCheck& check);
bool locatePublisher(const RunPrograms& r, std::int64_t tid, const std::string& name, core::ExecutableCheck& check);
// The collector's command: a process group of its own, no input, its
// outputs piped, in its run environment. False, after the record, when the
// working directory check refuses the run.
bool collectorCommand(TaskInfo& t, std::int64_t tid, const TaskInfoEx& a, const std::string& pgm1,
                      core::ProcessOptions& cmd);
// The wait for the collector, after its record, until it has ended and its
// streams are read to their end (each kept up to the run's output limit);
// its time limit, when armed, is disarmed once it has been reaped.
core::Result<ProcessEnd> waitCollector(TaskProcess& p, TimeLimit* limit, const RunPrograms& r, std::int64_t tid,
                                       const std::string& name);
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
