// The steps by which a run hands its payload to the task's publisher
// command, shared by the buffered run and the internal run: the program
// directory, locating a program, the publisher's command, its time limit,
// feeding it the payload and waiting for it, and keeping what it wrote.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/core/duration.h"
#include "common/core/process.h"
#include "xm/exec/xmrunctx.h"
#include "xm/os/xmproc_linux.h"

namespace xm {

// How much of a process's standard output and error a run keeps; the rest
// is read and counted but dropped.
inline constexpr std::size_t kRunOutputLimit = std::size_t(16) << 20;

// The directory of the task's programs: -path, else the agent's working
// directory; when that cannot be read, ErrorCount +1, warning
// taskGetCwdFailed and `unreadable` (which locates nothing).
std::string programDir(TaskInfo& t, std::int64_t tid, const std::string& name,
                       std::string_view unreadable = "@@@error@@@");

// A command: the located file and the words of its arguments (split at
// runs of white space).
core::ProcessOptions taskCommand(const std::string& program, const std::string& args);

// A publisher's command: standard streams piped; it runs in the agent's
// working directory and environment and leads a process group of its own,
// so its time limit also ends what it started that still holds its output.
core::ProcessOptions publisherCommand(const std::string& program, const std::string& args);

// A time limit whose killer sets `mark`, counts the task's time-outs and
// logs a signal it could not send (as the collector's or the publisher's);
// nullptr when `limit` is not above 0.
std::unique_ptr<TimeLimit> armLimit(TaskInfo& t, const std::shared_ptr<TaskProcess>& p, core::Duration limit,
                                    bool group, std::shared_ptr<std::atomic<bool>> mark, std::int64_t tid,
                                    const std::string& name, const std::string& pgm, bool publisher);

// One publisher fed with a payload.
struct PublisherFeed {
  enum class End {
    kStartFailed,  // not started: taskPublisherProgramStartFailure logged
    kStopped,      // started, then `stopped` said so; not waited for
    kWaitFailed,   // the wait failed (`error`)
    kCancelled,    // the scheduling cycle ended: it was killed and reaped
    kEnded,        // it ended: `result`
  };
  End end = End::kStartFailed;
  core::Error error;
  ProcessEnd result;
};

// Starts the publisher, records its pid as publisherPid, asks `stopped`
// (a status checkpoint), arms its time limit when `limit` is above 0 (its
// killer sets `timedOut`), writes the payload to its standard input and waits for it to end and its
// streams to be read to their end.
PublisherFeed feedPublisher(RunContext& c, const core::ProcessOptions& cmd, const std::string& pgm2,
                            const std::string& arg2, std::string_view payload, core::Duration limit,
                            std::shared_ptr<std::atomic<bool>> timedOut, const std::function<bool()>& stopped);

// Keeps a text a process wrote in the task's last-run buffer `last` (when
// given) and adds its lines to StdErrCount, under the task's lock.
void keepOutputText(TaskInfo& t, const Captured& text, std::string TaskInfo::*last);

// keepOutputText, then hands the text to `log` while `errorCount` is below
// 10. Nothing happens for an empty text, and `log` is only called, never
// stored: a run's streams are most often empty.
template <typename Log>
void keepOutput(TaskInfo& t, const Captured& text, std::string TaskInfo::*last, std::int64_t errorCount,
                const Log& log) {
  if (text.bytes == 0) return;
  keepOutputText(t, text, last);
  if (errorCount < 10) log(text.data);
}

}  // namespace xm
