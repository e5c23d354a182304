// Task statuses, the agent's one reader-writer lock and the status machine
// of the task record.
//
// `xmTiMutex` guards the status and run number of every task, the next run
// number, each task's shared publisher queues, additions to the task list,
// the save of a task list with the state save that follows it, and edits of
// task attributes. Readers take the read side, every writer the write side;
// no holder calls another operation that takes it, and every holder yields
// the processor once after releasing it (`unlockAndYield`).
#pragma once

#include <array>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/core/channel.h"
#include "xm/model/xmmanager.h"
#include "xm/model/xmtask.h"

namespace xm {

extern std::shared_mutex xmTiMutex;

// Releases a lock of xmTiMutex and yields the processor once.
template <typename Lock>
void unlockAndYield(Lock& lock) {
  lock.unlock();
  std::this_thread::yield();
}

// The fourteen statuses; only a "Stopped" task is dispatched.
inline constexpr std::string_view kStopped = "Stopped";
inline constexpr std::string_view kInitiated = "Initiated";
inline constexpr std::string_view kActive = "Active";
inline constexpr std::string_view kSleeping = "Sleeping";
inline constexpr std::string_view kQuiesced = "Quiesced";
inline constexpr std::string_view kDisabled = "Disabled";
inline constexpr std::string_view kKilled = "Killed";
inline constexpr std::string_view kRanOnce = "RanOnce";
inline constexpr std::string_view kHeld = "Held";
inline constexpr std::string_view kTimedOut = "TimedOut";
inline constexpr std::string_view kLocateFail = "LocateFail";
inline constexpr std::string_view kPipeFail = "PipeFail";
inline constexpr std::string_view kStartFail = "StartFail";
inline constexpr std::string_view kTaskFail = "TaskFail";

inline constexpr std::array<std::string_view, 14> kTaskStatuses = {
    kStopped, kInitiated, kActive,   kSleeping,   kQuiesced, kDisabled,  kKilled,
    kRanOnce, kHeld,      kTimedOut, kLocateFail, kPipeFail, kStartFail, kTaskFail};

// --- the status machine -------------------------------------------------------

// The status, under the read side of xmTiMutex.
std::string getTaskStatus(const TaskInfo& t);
// Sets the status; a "Quiesced" task changes only to "Stopped".
void setTaskStatus(TaskInfo& t, std::string_view status);
void setTaskNum(TaskInfo& t, std::int64_t n);
// taskNum under the read side.
std::int64_t getTaskNumber(const TaskInfo& t);
void setTaskPubChan(TaskInfo& t, core::Chan<TPubTaskData> ch);
// Ends an active external task's processes ("Killed"); an internal task
// is quiesced. Wakes the run worker's sleep when the status changed; a
// waiting external task is left as it is.
void killTask(TaskInfo& t);
// "Quiesced" from any status; wakes a waiting run worker.
void quiesceTask(TaskInfo& t);
// "Disabled": busy external tasks are killed first.
void disableTask(TaskInfo& t);
// "Stopped" again, with the error count cleared, from a disabled, quiesced,
// failed, ended or killed status.
void enableTask(TaskInfo& t);

// The next run number (NextTaskNumber, then raised).
std::int64_t getTaskNum(Txmanager& m);
void killTasks(Txmanager& m);
// Statuses of a previous run back to "Stopped" ("Held" for on-request
// tasks); a "Held" task whose run type is no longer "request" becomes
// "Stopped" with a warning.
void resetTaskStatus(Txmanager& m);

}  // namespace xm
