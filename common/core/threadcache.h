// Per-thread caches that stay safe to use in the last destructors of a
// thread or of the process (a static object that logs while it goes).
#pragma once

namespace core {

// This thread's T, made on first use and freed when the thread ends; null
// once it has been freed, so the caller falls back to a T of its own.
template <typename T>
T* ThreadCached() {
  // The slot is trivially destructible, so it can still be read after the
  // reaper below has run.
  struct Slot {
    T* p;
    bool gone;
  };
  thread_local Slot slot{nullptr, false};
  struct Reaper {
    ~Reaper() {
      delete slot.p;
      slot.p = nullptr;
      slot.gone = true;
    }
  };
  if (slot.gone) return nullptr;
  thread_local Reaper reaper;  // registered with the thread on first use
  (void)reaper;
  if (slot.p == nullptr) slot.p = new T();
  return slot.p;
}

}  // namespace core
