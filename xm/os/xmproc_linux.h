// Process control of the agent's task processes (Linux): the task process
// owner every run starts its commands through, its time limit, the
// two-stage kills, and the /proc readers.
//
// A task process is signalled only through its owner, which refuses once
// the process has been reaped: a kill never reaches a pid or a process group
// the system may have handed to another process. The leader of a group is
// reaped only after its output streams have ended, so while anything of the
// group still writes to the run, the group id stays this run's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/core/duration.h"
#include "common/core/process.h"
#include "common/core/result.h"
#include "xm/os/xmthreads.h"

namespace xm {

// True while /proc/<pid> exists.
bool existPid(std::int64_t pid);

// The process's command name from /proc/<pid>/stat; "" when the process is
// gone or its entry cannot be read.
std::string QueryProcessName(std::int64_t pid);

// The owner (user id) of a process, from /proc/<pid>; -1 when it is gone.
std::int64_t processUid(std::int64_t pid);

// pid -> parent pid of every process on the host, read from /proc.
core::Result<std::map<std::int64_t, std::int64_t>> procParentTable();
// The parent pid in the text of a /proc/<pid>/stat file; none when the text
// is not one.
core::Result<std::int64_t> parentFromStat(std::string_view stat);

// How long a killed process has between SIGTERM and SIGKILL.
inline constexpr auto kKillGrace = std::chrono::seconds(2);

// What a wait read from one piped stream.
using Captured = core::StreamCapture;

// How a task process ended.
struct ProcessEnd {
  core::ExitStatus status;  // with the process's resource usage
  Captured out, err;        // its piped standard output and error
  // The wait was given up because the owner of the run was stopped; the
  // process (and its group) were killed and reaped.
  bool cancelled = false;
};

struct WaitOptions {
  std::string_view input = {};              // written to a piped standard input, which is then closed
  std::size_t outLimit = std::size_t(1) << 20;  // bytes kept of standard output
  std::size_t errLimit = std::size_t(1) << 20;  // bytes kept of standard error
  int cancelFd = -1;                        // polls readable: kill the group, reap, return
};

// One started task process. Made by Start; shared by the run that waits for
// it and by the killers that may signal it from other threads.
class TaskProcess {
 public:
  // Starts the program through the runtime layer's child-process facility
  // (its own process group when asked, default signal dispositions, an
  // empty signal mask, only the three standard streams).
  static core::Result<std::shared_ptr<TaskProcess>> Start(const core::ProcessOptions& options);
  // For Start only (the key is private): the process and its count in one
  // allocation.
  struct Key {
   private:
    friend class TaskProcess;
    Key() = default;
  };
  TaskProcess(Key, core::Child child);
  ~TaskProcess();
  TaskProcess(const TaskProcess&) = delete;
  TaskProcess& operator=(const TaskProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The group it leads, or 0.
  pid_t pgid() const { return pgid_; }

  // Feeds the input, reads the piped streams to their end (keeping up to
  // the limits, counting every byte), waits for the process to end and
  // reaps it. One thread waits; others may signal meanwhile.
  core::Result<ProcessEnd> Wait(const WaitOptions& options);

  // The signal to the process (through its pidfd where the kernel has one).
  // "os: process already finished" once it has been reaped.
  core::Result<void> Signal(int sig);
  // The signal to its process group; the same refusal once reaped.
  core::Result<void> SignalGroup(int sig);
  bool reaped() const;

  // The live task process of that pid, or nullptr.
  static std::shared_ptr<TaskProcess> Find(std::int64_t pid);

 private:
  void markReaped(const core::ExitStatus& st);

  const pid_t pid_;
  const pid_t pgid_;
  mutable std::mutex mu_;  // guards child_ against reaping while a signal is sent
  core::Child child_;
  bool reaped_ = false;
};

// A time limit on one task process. `limit` after it is armed, unless
// disarmed before, a thread of `owner`: runs `fired` (the run's timed-out
// mark and counts, set before the first signal), sends SIGTERM to the
// process group (or, without `group`, to the process), pauses the grace time
// and sends SIGKILL while the process has not been reaped. `failed` hears of
// a signal that could not be sent. Disarming after it fired does not stop a
// kill in progress; a reaped process is never signalled.
class TimeLimit {
 public:
  struct Hooks {
    std::function<void()> fired;
    std::function<void(int sig, const core::Error&)> failed;
  };
  TimeLimit(std::shared_ptr<TaskProcess> process, core::Duration limit, bool group, Hooks hooks,
            Threads& owner = runThreads(), core::Duration grace = kKillGrace);
  // Disarm().
  ~TimeLimit();
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;

  void Disarm();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// When the process exists, starts a thread under `owner` that sends
// SIGTERM, waits the grace time (cut short by a stop request of the owner)
// and sends SIGKILL if the process still exists; returns at once without
// error. A pid of 1 or less and the agent's own pid are never signalled; a
// task process of this agent is signalled through its owner.
core::Result<void> KillProcess(std::int64_t pid, Threads& owner = agentThreads(), core::Duration grace = kKillGrace);

// The same for every process of a process group. A group id of 1 or less,
// and the agent's own process or group, are never signalled.
core::Result<void> KillProcessGroup(std::int64_t pgid, Threads& owner = agentThreads(),
                                    core::Duration grace = kKillGrace);

}  // namespace xm
