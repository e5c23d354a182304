// A word one thread sleeps on until another changes it and wakes it, on the
// kernel's futex: a sleep and a wake are one system call each, where a
// condition variable adds a wake of its mutex after every sleep.
//
//   std::atomic<std::uint32_t> state{kIdle};
//   // the sleeper
//   while (state.load(std::memory_order_acquire) == kIdle) core::FutexWait(state, kIdle, deadline);
//   // the waker
//   state.store(kReady, std::memory_order_release);
//   core::FutexWake(state);
//
// The waker changes the word before it wakes, and the sleeper only sleeps
// while the word still holds what it saw, so no wake is lost. A sleep may
// end without a change (a signal, a stray wake): the sleeper looks again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace core {

// Sleeps while `word` holds `expected`, until woken or `deadline` (none: no
// limit). False only when the deadline passed.
bool FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
               const std::optional<std::chrono::steady_clock::time_point>& deadline);
// Wakes every thread sleeping on `word`.
void FutexWake(std::atomic<std::uint32_t>& word);

}  // namespace core
