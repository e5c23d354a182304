// The run worker of one task for one scheduling cycle: a thread of the run
// workers' owner that runs the task's run cycles one after another, each
// once the scheduler loop hands it over. Between two cycles the worker
// waits on its thread for the next one instead of giving the thread back,
// so a task due again and again costs no thread start per run.
//
//   RunWorker w(m, t, position, m.bkChan, runThreads(), again);
//   w.Dispatch({runNumber, &execTaskNP, t.TaskName});  // the loop, for each start
//   ...
//   w.Stop();  // the end of the scheduling cycle, before the owner joins
//
// The loop hands a cycle over only once it has taken the completion record
// of the one before (it keeps the task out of its passes until then), so
// the task has at most one run worker and one cycle at a time. A worker
// that waits longer than its idle time for a cycle gives its thread back;
// the next Dispatch then starts it on a thread again.
//
// With an `again` claim, a worker whose cycle ended with the task ready to
// start again ("Stopped") claims the next cycle itself and runs it at once,
// without handing its record to the loop and waiting for the loop to hand
// the cycle back: a task due every second then costs the loop no wake-up
// and the worker no second sleep per run. Only a record the claim refuses
// goes to the loop, which keeps the task out of its passes until then.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/core/channel.h"
#include "common/core/duration.h"
#include "xm/exec/xmrunctx.h"
#include "xm/model/xmmanager.h"
#include "xm/model/xmtask.h"
#include "xm/os/xmthreads.h"

namespace xm {

class RunWorker {
 public:
  // One run cycle as the loop hands it over.
  struct Cycle {
    std::int64_t runNumber = 0;
    RunExecutor run = nullptr;
    std::string name;  // the task's name at the start: the thread's name
  };
  // Claims task `t`'s next cycle on the worker's thread once `record` of the
  // cycle before is written: the cycle, or none when the record must go to
  // the loop. It has taken the record's place when it gives a cycle.
  using Again = std::function<std::optional<Cycle>(TaskInfo& t, const bkmsg& record)>;

  // A worker of task `t` at `position` of the manager's list, sending its
  // records on `done`, its thread started under `owner` with the first
  // cycle. `idle` is how long it waits for a cycle before it gives its
  // thread back. Without `again` every record goes to the loop.
  RunWorker(Txmanager& m, TaskInfo& t, std::int64_t position, core::Chan<bkmsg> done, Threads& owner,
            core::Duration idle = std::chrono::seconds(10), Again again = nullptr);
  // Stop()s the worker; a cycle in progress ends at its next step once the
  // owner's stop is requested, and the owner joins its thread.
  ~RunWorker();
  RunWorker(const RunWorker&) = delete;
  RunWorker& operator=(const RunWorker&) = delete;

  // Hands over the task's next run cycle. Called by the loop alone, once it
  // has taken the record of the cycle before.
  void Dispatch(Cycle cycle);
  // Ends the wait for cycles; no cycle is taken after it.
  void Stop();

 private:
  // The state word, changed by compare-and-swap: the loop moves it to
  // kGiven and kStopped, the body to the others.
  enum State : std::uint32_t {
    kGone,     // no body runs: the next Dispatch starts one
    kBusy,     // a cycle runs
    kWaiting,  // the body waits for a cycle, asleep on the word
    kGiven,    // a cycle was handed over and not taken yet
    kStopped,
  };
  // What the loop and the worker's thread share; the thread holds it too,
  // so it outlives the loop's handle while the thread finishes.
  struct Shared {
    Txmanager& m;
    TaskInfo& task;
    const std::int64_t position;
    const core::Chan<bkmsg> done;
    const core::Duration idle;
    const Again again;
    std::atomic<std::uint32_t> state{kGone};
    // Written by the loop before it moves the word to kGiven, taken by the
    // body once it saw kGiven.
    Cycle next;
  };
  // The body: the cycles handed over, one after another.
  static void serve(const std::shared_ptr<Shared>& sh, const StopSignal& stop);
  // One cycle; the next one when the worker claimed it itself.
  static std::optional<Cycle> runCycle(Shared& sh, const Cycle& cycle, const StopSignal& stop);

  std::shared_ptr<Shared> shared_;
  Threads& owner_;
};

}  // namespace xm
