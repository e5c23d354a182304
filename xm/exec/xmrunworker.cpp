#include "xm/exec/xmrunworker.h"

#include <chrono>
#include <exception>
#include <utility>

#include "common/core/channel.h"
#include "common/core/process.h"
#include "xm/model/xmstatus.h"

namespace xm {

RunWorker::RunWorker(Txmanager& m, TaskInfo& t, std::int64_t position, core::Chan<bkmsg> done, Threads& owner,
                     core::Duration idle, Again again)
    : shared_(new Shared{m, t, position, std::move(done), idle, std::move(again), {kGone}, {}}), owner_(owner) {}

RunWorker::~RunWorker() { Stop(); }

void RunWorker::Dispatch(Cycle cycle) {
  Shared& sh = *shared_;
  std::uint32_t was = sh.state.load(std::memory_order_acquire);
  if (was == kStopped) return;
  // The body takes `next` only in kGiven, and the loop hands a cycle over
  // only after the record of the one before, so nobody reads it now. A body
  // still on its way back from the cycle before finds this one when it
  // looks.
  sh.next = std::move(cycle);
  while (!sh.state.compare_exchange_weak(was, kGiven, std::memory_order_acq_rel)) {
    if (was == kStopped) return;
  }
  if (was == kWaiting) core::FutexWake(sh.state);
  if (was == kGone) {
    // No body runs to take `next` before the one started here.
    owner_.Start("run " + sh.next.name, [sh = shared_](const StopSignal& stop) { serve(sh, stop); });
  }
}

void RunWorker::Stop() {
  Shared& sh = *shared_;
  if (sh.state.exchange(kStopped, std::memory_order_acq_rel) == kWaiting) core::FutexWake(sh.state);
}

void RunWorker::serve(const std::shared_ptr<Shared>& sh, const StopSignal& stop) {
  // The worker takes no signal (its waits end by their stop channel and the
  // agent's signals go to its other threads), so each start on its thread
  // finds them blocked already.
  const core::SignalsHeldForStarts held;
  std::string name;  // the thread's name without "run "
  std::uint32_t s = sh->state.load(std::memory_order_acquire);
  for (;;) {
    if (s == kBusy) {
      if (!sh->state.compare_exchange_strong(s, kWaiting, std::memory_order_acq_rel)) continue;
      s = kWaiting;
    }
    if (s == kWaiting) {
      stop.setWaiting(true);
      const auto deadline = std::chrono::steady_clock::now() + sh->idle;
      bool inTime = true;
      while (inTime && (s = sh->state.load(std::memory_order_acquire)) == kWaiting) {
        inTime = core::FutexWait(sh->state, kWaiting, deadline);
      }
      stop.setWaiting(false);
      // Idle for long: the thread goes back to its owner, and the next
      // cycle starts the worker again.
      if (s == kWaiting && sh->state.compare_exchange_strong(s, kGone, std::memory_order_acq_rel)) return;
      continue;
    }
    if (s != kGiven) return;  // kStopped; kGone is never seen here
    std::optional<Cycle> cycle = std::move(sh->next);
    if (!sh->state.compare_exchange_strong(s, kBusy, std::memory_order_acq_rel)) continue;  // stopped meanwhile
    s = kBusy;
    // The cycles the worker claimed itself follow on the same thread; the
    // state stays kBusy, as the loop hands nothing over meanwhile.
    while (cycle) {
      if (name.empty()) name = cycle->name;
      else if (cycle->name != name) stop.rename("run " + (name = cycle->name));
      cycle = runCycle(*sh, *cycle, stop);
    }
  }
}

std::optional<RunWorker::Cycle> RunWorker::runCycle(Shared& sh, const Cycle& cycle, const StopSignal& stop) {
  TaskInfo& t = sh.task;
  RunContext c{t, sh.m, sh.position, cycle.runNumber, sh.done, t.canSleepChan, stop};
  c.hold = static_cast<bool>(sh.again);
  try {
    cycle.run(c);
  } catch (const std::exception& e) {
    runRecovery(c, e.what());
  }
  // The loop starts the task again only once it has taken a record of this
  // worker: a cycle that ended without its record must not keep the task
  // out for ever.
  if (!c.sent && !cycleEnded(c)) sendCompletion(c, bkmsg{getTaskStatus(t), sh.position});
  if (!c.held) return std::nullopt;
  // Nothing is claimed once the scheduling cycle ends or the worker is
  // stopped: the record then goes to the loop, which drops it.
  if (!cycleEnded(c) && sh.state.load(std::memory_order_acquire) == kBusy) {
    if (std::optional<Cycle> next = sh.again(t, *c.held)) return next;
  }
  (void)c.done.Send(*c.held);
  return std::nullopt;
}

}  // namespace xm
