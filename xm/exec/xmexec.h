// The scheduler: it runs the tasks of a verified list as child processes on
// their schedules until the manager is shut down or restarted, and the two
// steps every run shares, the run environment and the error exit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/core/process.h"
#include "common/core/result.h"
#include "xm/model/xmmanager.h"
#include "xm/model/xmtask.h"

namespace xm {

// The run workers, one a task, each sleep on a futex of their own. A
// kernel that gives the process a futex hash of its own sizes it for the
// processors, not the threads, so a thousand sleepers would share a few
// buckets and every wake-up would walk a long one: this asks for the
// system's hash instead (nothing changes on a kernel without the choice).
// Call it before the process starts its first thread: once threads exist,
// the kernel moves every futex over, which takes tens of milliseconds.
void useSystemFutexHash();

// The scheduler's entry; returns when scheduling ends. `restart` and
// `shutDown` then tell what ended it (both false after a fault or the
// time-out limit). The cycle's run workers are stopped and joined before it
// returns, so none of them outlives it.
void runTasks(Txmanager& m);
// The same, calling `afterCompletion` on the loop's thread for each
// completion record it takes (tests slow the reader down with it).
using CompletionHook = std::function<void(const bkmsg&)>;
void runTasks(Txmanager& m, const CompletionHook& afterCompletion);

// How the loop reaches the console on SIGUSR1 (the console lies above the
// scheduler); set by the start-up before the loop runs. Without it the
// signal changes nothing.
struct ConsoleControl {
  std::function<core::Result<void>(Txmanager&, std::int64_t port)> start;
  std::function<core::Result<void>(Txmanager&)> stop;
};
void setConsoleControl(ConsoleControl control);

// The default working directory of a task: <spoolpath or the temporary
// directory>/<-name>/tasktemp/<task name>.
std::string defaultTaskDir(std::string_view taskName);

// What setWdEnv settled.
struct WdEnv {
  core::Error error;     // the directory could not be made: the temporary directory is used
  bool refused = false;  // a directory under the temporary directory failed its check: do not run
};

// Sets the command's working directory and environment for run `tid`: the
// task's working directory (made with its parents; the temporary directory
// when that fails), and the agent's environment followed by the task's
// pairs and TASK_NAME, TASK_DESCRIPTION, TASK_NUMBER and TASK_WORKINGDIR,
// a later entry of a name replacing an earlier one. Directories it makes
// below the temporary directory are private to the agent's user and must
// be real directories of that user.
WdEnv setWdEnv(TaskInfo& t, std::int64_t tid, core::ProcessOptions& cmd);
// The same with the task's attributes the caller has already copied.
WdEnv setWdEnv(TaskInfo& t, std::int64_t tid, const TaskInfoEx& a, core::ProcessOptions& cmd);

// The end of a failed run cycle: counts the error; with errorAction
// "cancel" leaves the task in `code`, otherwise waits out its schedule and
// makes it runnable again ("RanOnce", "Held" or "Stopped"). The record to
// send.
bkmsg errorExit(TaskInfo& t, std::string_view code, std::int64_t number, Txmanager& m);

}  // namespace xm
