// The task record: one command that the agent runs on a schedule, with its
// 17 persisted attributes, the run state the scheduler keeps while the agent
// lives, and the task's counters.
//
// The status machine of a task is in xmstatus.h, its verification in
// xmverify.h.
//
// Locks. `xmTiMutex` (xmstatus.h) guards `TaskStatus`, `taskNum`,
// `indPubChan`/`indPubCompleteChan` and, while the agent runs, edits of the
// persisted attributes. The task's own run-state lock (`lockRun`) guards
// every other field of `TTaskState` and `TTaskTmp`, and all of `TTaskStats`:
// the run worker and its time-limit killers take it when they write, the
// scheduler's task operations, the console and the metrics sampler when they
// read. The two locks are never held together.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <optional>
#include <utility>
#include <vector>

#include "common/core/channel.h"
#include "common/core/duration.h"
#include "common/core/process.h"
#include "common/core/result.h"
#include "xm/model/xmtime.h"
#include "xp/xppubparm.h"

namespace xm {

// The build's operating-system word.
inline constexpr std::string_view CurOS = "linux";

// A point in time of the run state; the default value means "never".
using Instant = std::chrono::system_clock::time_point;

class UiLogBuffer;
struct TaskInfo;

// A shared publisher worker's answer.
struct TPubComplete {
  std::int64_t errorCnt = 0;  // 0 when the whole payload was published
  std::int64_t volPub = 0;    // payload bytes
  core::Duration pubTime{0};  // time the publish took
  std::string error;          // why it stopped, when errorCnt is not 0
};

// A request to a shared publisher worker. A shutdown request carries only cmd.
struct TPubTaskData {
  std::string cmd;                 // "publish" or "shutdown"
  std::string pubtype;             // the task's publisherType (carried)
  std::string parm;                // the task's publisherArgs (carried)
  TaskInfo* task = nullptr;        // the task whose output is published
  std::string* payload = nullptr;  // the collector's output of the run
};

// The 17 persisted attributes, in their stored order.
struct TaskInfoEx {
  std::int64_t Version = 0;
  std::string TaskName;
  std::string Description;
  std::string HostType;
  std::string TaskRunType;
  TaskTime ExeFreq;
  std::string WorkingDir;
  std::string Environment;
  TaskDuration MaxRunTime;
  std::string TimeOutAction;
  std::string ErrorAction;
  std::string CollectorPgm;
  std::string CollectorParm;
  std::string CollectorType;
  std::string Publisher;
  std::string PublishPgm;
  std::string PublishParm;
};

struct TTaskState {
  std::string TaskStatus;  // xmTiMutex; one of the fourteen statuses
  bool NonPersistent = false;  // added while the agent runs; in no task list
  bool taskDebug = false;
  std::int64_t taskNum = 0;  // xmTiMutex; run number of the current or latest run
  std::string taskEndStatus;
  std::string hostName;
  std::int64_t collectorPid = 0;
  std::int64_t collectorPgid = 0;
  std::int64_t publisherPid = 0;
  core::Chan<TPubTaskData> indPubChan;          // xmTiMutex
  core::Chan<TPubComplete> indPubCompleteChan;  // xmTiMutex
  std::int64_t lastCollectorPid = 0;
  std::int64_t lastPublisherPid = 0;
  Instant taskStartTime{};
  Instant taskStopTime{};
};

// Per-task counters. The state file keeps them; zeroTaskStats resets the
// per-start ones and keeps the history totals, the run count and the
// next-run time.
struct TTaskStats {
  std::int64_t ErrorCount = 0;     // kiv:"1,count,counter"
  std::int64_t StdErrCount = 0;    // kiv:"2,count,counter"
  std::int64_t PubErrors = 0;      // kiv:"2,count,counter"
  std::int64_t PubSuccesses = 0;   // kiv:"3,count,counter"
  std::int64_t TimeOuts = 0;       // kiv:"1,count,counter"
  std::int64_t TotalTimeOuts = 0;  // kiv:"3,count,counter"
  std::int64_t MsgVolume = 0;      // kiv:"1,B,gauge"
  std::int64_t TotalVolume = 0;    // kiv:"3,B,gauge"
  double AvgVolume = 0;            // kiv:"1,B,gauge"
  double SystemTime = 0;           // kiv:"1,s,gauge"
  double UserTime = 0;             // kiv:"1,s,gauge"
  core::Duration PubTime{0};       // kiv:"2,s,gauge"
  Instant tone{};                  // when the next run is due
  std::int64_t Execs = 0;          // kiv:"1,count,counter"
  std::int64_t TotalExecs = 0;     // kiv:"3,count,counter"
  double TotalSysTime = 0;         // kiv:"3,s,gauge"
  double TotalUserTime = 0;        // kiv:"3,s,gauge"
  double AvgSysTime = 0;           // kiv:"2,s,gauge"
  double AvgUserTime = 0;          // kiv:"2,s,gauge"
  double MaxSysTime = 0;           // kiv:"2,s,gauge"
  double MaxUserTime = 0;          // kiv:"2,s,gauge"
  double MinSysTime = 0;           // kiv:"3,s,gauge"
  double MinUserTime = 0;          // kiv:"3,s,gauge"
};

// What is never stored in a task list.
struct TTaskTmp : TTaskState, TTaskStats {
  UiLogBuffer* msgLog = nullptr;
  std::string lastCmdOut;
  std::string lastCmdErr;
  std::string lastPubOut;
  std::string lastPubErr;
  // The start of the run each last output above came from, in that order.
  Instant lastOutRun[4]{};
};

// The run environment of the task's latest run, kept for its next run
// while what it was made of is unchanged. Only the task's run worker, one
// at a time, uses it; a copy of the record starts without it.
struct TaskRunEnv {
  bool made = false;
  std::uint64_t generation = 0;         // the process environment's generation it was made at
  std::optional<std::string> logLevel;  // the LOG_LEVEL it was given
  std::string environment, name, description;  // the task's attributes it was made from
  std::vector<std::pair<std::string, std::string>> pairs;  // the task's pairs, in their order
  // The child's environment, each name once: the lasting part, then
  // TASK_NUMBER and TASK_WORKINGDIR of the latest run.
  std::vector<std::string> entries;

  // The working directory the task's runs use, and what it was settled from.
  bool dirMade = false;
  std::uint64_t dirGeneration = 0;
  std::string dirAsked, dirName, dirSpool, dirAgent;
  std::string tmp;   // the system's temporary directory, cleaned
  std::string dir;   // the task's directory, cleaned
  bool underTmp = false;
  // The directory whose path below the temporary directory was last found
  // to be directories of the agent's user, no links: device, inode, owner.
  bool dirChecked = false;
  std::uint64_t checkedDev = 0, checkedIno = 0, checkedUid = 0;

  // The collector's and the publisher's program files as last found
  // executable.
  core::ExecutableCheck collectorFile, publisherFile;
};

struct TaskInfo : TaskInfoEx, TTaskTmp {
  TaskInfo() = default;
  // Copies take the source's run-state lock; they read the attributes and the
  // status without xmTiMutex, so a copy of a listed task made while the
  // scheduler runs must be taken under its read side.
  TaskInfo(const TaskInfo& o);
  TaskInfo& operator=(const TaskInfo& o);

  xp::TPubParm pubParm;        // parsed publisher options; not persisted
  std::string workingDirUsed;  // working directory of the latest run
  core::WakeChan canSleepChan; // wakes the run worker's sleeps; none by default
  Instant lastCommandStartTime{};
  Instant lastPublishEndTime{};
  TaskRunEnv runEnv;            // see TaskRunEnv; never copied

  // The run-state lock (see the file comment).
  std::unique_lock<std::mutex> lockRun() const { return std::unique_lock<std::mutex>(runMu_); }

  // Keeps a run's output as one of the last outputs (lastCmdOut, lastCmdErr,
  // lastPubOut, lastPubErr) and notes the start of the run it came from;
  // the caller holds lockRun.
  void keepLastOutput(std::string TaskInfo::*which, std::string text);
  // Completes missing attributes with their defaults; never fails.
  void setMissingDefaults();
  // Sets one persisted attribute from its text form, under the write side of
  // xmTiMutex. Errors: "Invalid task attribute: <name>" for names outside the
  // table (taskName included), and the reader's error for a bad version,
  // frequency or maxRunTime, which then keep their earlier value.
  core::Result<void> setTaskAttrib(std::string_view name, std::string_view value);
  // Copies the fifteen editable attributes of an edited record (all but
  // Version and TaskName), under the write side of xmTiMutex.
  void updateTask(TaskInfo edited);
  // Resets the per-start counters (Execs stays: it tells a "start_time"
  // task that it has run).
  void zeroTaskStats();
  // The `next_task` entry of the environment attribute; "" when none.
  std::string getNextTaskName() const;
  // Writes the task's text listing (long form under -verbose).
  void printTask(std::ostream& out) const;

 private:
  // Everything but the persisted attributes; the caller holds o's lock.
  void copyRunState(const TaskInfo& o);

  mutable std::mutex runMu_;
};

// One persisted attribute: its name in every task-list form, its field name
// (the XML element), how JSON writes it, and its text form both ways. The
// table is the one list that the JSON, XML and CONF files, the Consul layout
// and the task commands use.
struct TaskAttr {
  enum class Kind { Integer, Text, Time, Duration };
  std::string_view name;   // JSON key, CONF and Consul attribute name
  std::string_view field;  // field name, the XML element name
  Kind kind;
  bool omitEmpty;  // JSON leaves the key out when the text is empty
  // The attribute's text form (frequency and maxRunTime in their text form).
  std::string (*get)(const TaskInfoEx&);
  // Sets the attribute from its text form; the attribute is unchanged on error.
  core::Result<void> (*set)(TaskInfoEx&, std::string_view);
};

// The 17 attributes in their stored order.
std::span<const TaskAttr> taskAttributes();
// The attribute of that name (exact, with case), or none.
const TaskAttr* findTaskAttr(std::string_view name);

// The default of a record with `TaskName` and `CollectorPgm`: "int", "zol"
// or "ext".
std::string defaultCollectorType(std::string_view collectorPgm);

}  // namespace xm
