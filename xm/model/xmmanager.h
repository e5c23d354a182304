// The task manager record: the task-list header, the task list, the task-name
// map and the run-time state that the scheduler, the console and the
// sub-commands share. The process has exactly one, `Xmanager`.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/core/channel.h"
#include "common/core/result.h"
#include "xm/model/xmtask.h"

namespace xm {

class HttpServer;  // the console's server
class tCfg;        // the properties engine

// The list of task records. Records never move once appended, so the name
// map, run workers and console keep references to them; appending (under the
// write side of xmTiMutex while the agent runs) never disturbs a thread that
// walks the first size() records.
class TaskList {
 public:
  static constexpr std::size_t kSegment = 200;     // records per block, each made by the append that needs it
  static constexpr std::size_t kMaxSegments = 500; // so at most 100,000 tasks
  static constexpr std::size_t kCapacity = kSegment * kMaxSegments;

  TaskList();
  TaskList(const TaskList&) = delete;
  TaskList& operator=(const TaskList&) = delete;

  std::size_t size() const { return size_.load(std::memory_order_acquire); }
  bool empty() const { return size() == 0; }
  TaskInfo& operator[](std::size_t i) { return segs_[i / kSegment][i % kSegment]; }
  const TaskInfo& operator[](std::size_t i) const { return segs_[i / kSegment][i % kSegment]; }
  // Appends a copy; nullptr when the list is full.
  TaskInfo* append(const TaskInfo& t);
  // Empties the list. Records of the list before are kept alive until the
  // next clear, for threads that still hold them.
  void clear();

 private:
  std::array<std::unique_ptr<TaskInfo[]>, kMaxSegments> segs_;
  std::vector<std::unique_ptr<TaskInfo[]>> retired_;
  std::atomic<std::size_t> size_{0};
};

// "task list full: more than 100000 tasks", the error of every reader that
// meets one task more than the list holds.
core::Error taskListFull();

// Memory figures of the process, from the C library's allocator statistics
// and /proc; figures the allocator does not keep are 0.
struct TxmSysUsage {
  std::uint64_t Sys = 0;
  std::uint64_t Alloc = 0;
  std::uint64_t Mallocs = 0;
  std::uint64_t Frees = 0;
  std::uint64_t HeapSys = 0;
  std::uint64_t HeapIdle = 0;
  std::uint64_t HeapInuse = 0;
  std::uint64_t HeapReleased = 0;
  std::uint64_t StackInuse = 0;
  std::uint64_t StackSys = 0;
  std::uint64_t MSpanInuse = 0;
  std::uint64_t MSpanSys = 0;
  std::uint64_t MCacheInuse = 0;
  std::uint64_t MCacheSys = 0;
  std::uint64_t BuckHashSys = 0;
  double GCCPUFraction = 0;
};

// Numbers of tasks by status, recounted by the task metrics.
struct TxmTaskCounts {
  std::atomic<std::int64_t> TasksStopped{0};
  std::atomic<std::int64_t> TasksActive{0};
  std::atomic<std::int64_t> TasksSleeping{0};
  std::atomic<std::int64_t> TasksFailed{0};
  std::atomic<std::int64_t> TasksInitiated{0};
  std::atomic<std::int64_t> TasksQuiesced{0};
  std::atomic<std::int64_t> TasksDisabled{0};
  std::atomic<std::int64_t> TasksRanOnce{0};
};

// Saved in the agent's state directory.
struct TXmBase {
  Instant TimeStamp{};
  std::int64_t NextTaskNumber = 1;  // xmTiMutex
  std::int64_t NumCPU = 0;          // see Txmanager::runtimeStats
};

// The completion record of one run cycle: every cycle ends with exactly one
// on `bkChan`, and the scheduler loop is its only receiver, unless the run
// worker claims the task's next cycle itself in its place.
struct bkmsg {
  // The end code: "Completed", "TimedOut", a failure code ("LocateFail",
  // "StartFail", "PipeFail", "TaskFail") or the status that ended the cycle
  // early ("Killed", "Quiesced", "Disabled"); for a worker that ended
  // without sending one, the task's status at that moment.
  std::string ccstr;
  // The task's position in Tasks on every path, the failure paths included
  // (never the run number): the loop frees the task for its next start by
  // it, and its debug record "taskEndedWithCode" shows it as "tid".
  std::int64_t tsk = 0;
};

// The room of the completion queue `bkChan`. Each task has at most one
// record on its way (its next cycle starts only once the loop took it), so
// with room for a record of every task the list can hold a run worker never
// waits for the loop to take its record: it hands it over and goes on to
// wait for its next cycle. The buffer grows only with the records waiting.
inline constexpr std::size_t kCompletionRoom = TaskList::kCapacity;

// The memory figures, processor and thread counts of one refresh.
struct TxmRuntimeStats {
  TxmSysUsage usage;
  std::int64_t numCPU = 0;
  std::int64_t numThreads = 0;
};

struct Txmanager : TxmSysUsage, TxmTaskCounts, TXmBase {
  std::string ResourceType;
  std::string ManagerName;
  std::string definitionLocation;
  std::string XmPgmVer;
  std::string Ver;
  std::string ServType;
  std::string InitRole;
  std::int64_t InitImportCount = 0;
  std::int64_t Port = 0;
  std::string CommonHostName;
  std::string UserName;
  UiLogBuffer* msgLog = nullptr;
  TaskList Tasks;
  std::atomic<bool> shutDown{false};
  std::atomic<bool> restart{false};
  bool consulAccess = false;
  std::shared_ptr<HttpServer> httpServer;
  std::atomic<bool> httpStarted{false};
  std::string consulBase;
  std::string xmFileName;
  std::string exePath;
  std::string spoolLoc;
  core::Chan<std::string> xmCommand;
  core::Chan<bkmsg> bkChan;
  core::WakeChan canSleepChan;  // never made: the scheduler's waits run their length
  // Task name -> record in Tasks; xmTiMutex while the agent runs.
  std::unordered_map<std::string, TaskInfo*> xmTaskNames;
  std::string OSType;
  std::string LangLev;
  std::map<std::string, core::Chan<TPubTaskData>> pubMap;
  std::atomic<std::int64_t> completedTaskInstances{0};
  std::atomic<std::int64_t> numThreads{0};
  std::atomic<std::int64_t> tasksTotal{0};
  std::atomic<std::int64_t> allErrorCount{0};
  std::shared_ptr<tCfg> tasksConfig;

  // True when the name may enter the name map: not mapped yet, no blank.
  bool checkNewTaskName(std::string_view name) const;
  // Maps the name to the record when checkNewTaskName admits it.
  bool mapNewTaskName(std::string_view name, TaskInfo* task);
  // Rebuilds the name map from Tasks; the error names the last refused task
  // ("Duplicate name on task: <name>"), each refusal is logged.
  core::Result<void> mapTaskNames();
  // Appends the task when the upper-cased role set contains -role; the stored
  // record, or nullptr.
  TaskInfo* addTask(const TaskInfo& task, std::string_view roleSet);
  // Adds a task while the agent runs (console task add): refuses a name that
  // is mapped already or holds a blank, leaving the list unchanged; otherwise
  // appends a non-persistent copy with status "Stopped" and maps its name.
  core::Result<TaskInfo*> addNonPersistentTask(const TaskInfo& task);
  // Writes the allocator's statistics into a new file (mode 0600; an
  // existing name or a link is an error); an empty name does nothing.
  core::Result<void> dumpHeap(std::string_view fileName);
  // Refreshes the memory figures, NumCPU and numThreads as a whole.
  void getRuntimeStats();
  // The figures of the latest refresh, read as a whole.
  TxmRuntimeStats runtimeStats() const;

  std::int64_t NumTasks() const { return static_cast<std::int64_t>(Tasks.size()); }
  void setAllMissingDefaults();
  // printTask of every task, each on a private copy.
  void printTasks(std::ostream& out) const;

 private:
  mutable std::mutex statsMu_;  // the memory figures, NumCPU and numThreads as one
};

// The process's one manager record.
extern Txmanager Xmanager;

// Builds the manager record in place for a run of the agent; fields it does
// not set (the console's server, its flags, the counters) keep their values.
Txmanager& InitManager(std::string_view name, std::string_view pgmVersion, std::string_view listVersion);

// The template record of the console's add page.
TaskInfo createNonPersistentTask();

}  // namespace xm
