// Task statuses and the agent's one reader-writer lock.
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
#include <string_view>
#include <thread>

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

}  // namespace xm
