// The owners of the agent's threads. Every thread of the agent (process
// killers, the scheduler's run workers and their time limits, shared
// publisher workers) is started under an owner with a name, sees the
// owner's stop request, and is joined by it: nothing runs on a thread nobody
// can stop or wait for.
//
//   Threads& owner = agentThreads();
//   owner.Start("kill 1234", [](const StopSignal& stop) {
//     if (stop.waitFor(std::chrono::seconds(2))) return;  // stop asked for
//     ...
//   });
//
// Waits use the owner's clock, so tests drive them with a clock of their
// own (Advance the clock, then Poke the owner).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/core/channel.h"
#include "common/core/duration.h"
#include "common/core/uniquefd.h"

namespace xm {

class StopSignal;

class Threads {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The steady clock.
  Threads();
  explicit Threads(Clock clock);
  // Requests a stop and joins every thread.
  ~Threads();
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;

  // Runs `body` on a thread called `name`: one whose last body returned a
  // moment ago and that waits for work, else a new one (a thread made per
  // body would cost its stack's mapping each time). After a stop request the
  // body is still started (it sees the request at once), so no work handed
  // over is silently dropped.
  void Start(std::string name, std::function<void(const StopSignal&)> body);

  // Asks every thread to stop and wakes their waits; the threads are not
  // joined. Stays in force until Reset.
  void RequestStop();
  bool stopRequested() const;
  // Closed by RequestStop (a fresh one after Reset): a select on it wakes
  // with the request.
  core::Chan<std::monostate> stopChan() const;

  // A stop channel of one wait's own, closed by RequestStop (at once when a
  // stop is requested already). Many threads waiting on stopChan at once
  // would all queue on its one lock, and each wait that ends would search
  // that queue. On a thread of this owner it is the thread's own channel,
  // made with the thread; on any other thread one made for the wait and
  // given back when it goes.
  class StopWatch {
   public:
    explicit StopWatch(Threads& owner);
    ~StopWatch();
    StopWatch(const StopWatch&) = delete;
    StopWatch& operator=(const StopWatch&) = delete;
    const core::Chan<std::monostate>& chan() const { return *chan_; }

   private:
    Threads& owner_;
    const core::Chan<std::monostate>* chan_ = nullptr;
    bool own_ = false;  // made for this wait: at_ is its place in the owner's list
    std::list<core::Chan<std::monostate>>::iterator at_;
  };
  // A sleep of one of this owner's threads on a word of the thread's own,
  // which a stop request ends as it closes the stop channels. No channel is
  // locked or queued on: the sleep is one futex call.
  //   std::atomic<std::uint32_t>* w = owner.napWord();  // null off its threads
  //   w->store(Threads::kNapping);  // before anyone who may Rouse it hears of it
  //   owner.Nap(*w, deadline);
  //   w->store(Threads::kAwake);
  enum : std::uint32_t { kAwake, kNapping, kRoused };
  std::atomic<std::uint32_t>* napWord() const;
  // Sleeps while `word` holds kNapping, until `deadline`, a stop request or
  // a Rouse of the word; true when cut short.
  bool Nap(std::atomic<std::uint32_t>& word, std::chrono::steady_clock::time_point deadline) const;
  // Ends a nap on `word` in progress; true when there was one. A word that
  // is not napping is left as it is, so later naps are not shortened.
  static bool Rouse(std::atomic<std::uint32_t>& word);

  // A descriptor that polls readable while a stop is requested.
  int stopFd() const { return stopFd_.get(); }
  // Joins every thread started so far (finished ones and, waiting for them,
  // running ones).
  void JoinAll();
  // Clears a stop request once JoinAll has returned (a new run cycle).
  void Reset();

  // The names of the threads whose bodies have not returned.
  std::vector<std::string> Running() const;

  // The owner's time, and a nudge for waits after a test clock moved.
  std::chrono::steady_clock::time_point now() const { return clock_(); }
  void Poke();

 private:
  friend class StopSignal;
  using Body = std::function<void(const StopSignal&)>;
  struct Entry {
    std::string name;
    std::thread thread;
    bool busy = false;              // a body was handed over and has not returned
    std::atomic<bool> waiting{false};  // the body waits for work of its own (setWaiting)
    bool done = false;              // the thread has ended
    Body next;                      // the body handed to the thread
    // A body was handed over, or the thread must end. Shared with a Start
    // that wakes the thread after letting go of mu_: the thread may end and
    // its entry go before that wake-up is made.
    std::shared_ptr<std::condition_variable> ready = std::make_shared<std::condition_variable>();
    // Closed by RequestStop: the stop channel of the thread's waits while
    // no Reset came after the thread was made (stopEpoch is still epoch_).
    core::Chan<std::monostate> stop{0};
    std::uint64_t stopEpoch = 0;
    // The thread's naps (Nap): roused by RequestStop.
    std::atomic<std::uint32_t> nap{kAwake};
  };

  bool waitFor(core::Duration d);
  // The life of one thread: its bodies one after another, with a short idle
  // wait between them.
  void serve(Entry* self);
  void wakeIdle();  // mu_ held: every idle thread looks again
  // The entry of the calling thread when it is one of this owner's.
  Entry* current() const;

  Clock clock_;
  core::UniqueFd stopFd_;  // an eventfd, counting 1 while a stop is requested
  mutable std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  // Written under mu_, read without it: the runs look at it at every step.
  std::atomic<bool> stop_{false};
  bool draining_ = false;  // JoinAll is joining: idle threads end
  std::atomic<std::uint64_t> epoch_{0};  // the Resets so far
  core::Chan<std::monostate> stopCh_{0};
  std::list<Entry> threads_;
  std::list<core::Chan<std::monostate>> watches_;  // the StopWatches' channels
  std::vector<Entry*> idle_;  // threads waiting for a body
};

// The stop request of an owner, as its threads see it.
class StopSignal {
 public:
  explicit StopSignal(Threads& owner) : owner_(owner) {}
  bool requested() const;
  // Waits `d` on the owner's clock; true when a stop was requested first.
  bool waitFor(core::Duration d) const;
  // For a body that takes its work in turns and waits between them: while
  // it waits (true), Running leaves its thread out. Names its thread anew
  // (for Running) when the work it takes is another's.
  void setWaiting(bool waiting) const;
  void rename(std::string name) const;

 private:
  friend class Threads;
  StopSignal(Threads& owner, Threads::Entry* entry) : owner_(owner), entry_(entry) {}
  Threads& owner_;
  Threads::Entry* entry_ = nullptr;  // the body's thread, when the owner started it
};

// The agent's owner (process killers), joined at the end of Main.
Threads& agentThreads();
// The owner of the scheduler's run workers and their time limits: stopped
// and joined when a scheduling cycle ends, so no run outlives its cycle.
Threads& runThreads();

}  // namespace xm
