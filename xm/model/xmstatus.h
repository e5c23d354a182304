// Task statuses, the agent's one reader-writer lock and the status machine
// of the task record.
//
// `xmTiMutex` guards the status and run number of every task, the next run
// number, each task's shared publisher queues, additions to the task list,
// the save of a task list with the state save that follows it, and edits of
// task attributes. Readers take the read side, every writer the write side;
// no holder calls another operation that takes it, and every holder yields
// the processor once after releasing it while another thread waits for it
// (`unlockAndYield`).
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/core/channel.h"
#include "xm/model/xmmanager.h"
#include "xm/model/xmtask.h"

namespace xm {

// The reader-writer lock of xmTiMutex. It counts the threads blocked on
// it, so that a holder that releases it knows whether one waits to take it.
// Used through std::unique_lock and std::shared_lock like a shared_mutex.
class TaskLock {
 public:
  void lock() {
    if (mu_.try_lock()) return;
    waiting_.fetch_add(1);
    mu_.lock();
    waiting_.fetch_sub(1);
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }
  void lock_shared() {
    if (mu_.try_lock_shared()) return;
    waiting_.fetch_add(1);
    mu_.lock_shared();
    waiting_.fetch_sub(1);
  }
  bool try_lock_shared() { return mu_.try_lock_shared(); }
  void unlock_shared() { mu_.unlock_shared(); }
  // True while a thread waits to take the lock (or has just been let in).
  bool contended() const { return waiting_.load() > 0; }

 private:
  std::shared_mutex mu_;
  std::atomic<int> waiting_{0};
};

extern TaskLock xmTiMutex;

// Releases a lock of xmTiMutex and yields the processor once, so that a
// thread waiting for the lock takes it before this one can take it again.
// With no thread waiting there is nobody to let in, and the yield is left
// out: it would only hand the processor to threads the lock does not hold
// up, and with a thousand run workers each run paid for several.
template <typename Lock>
void unlockAndYield(Lock& lock) {
  TaskLock* held = lock.mutex();
  lock.unlock();
  if (held->contended()) std::this_thread::yield();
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
