#include "xm/exec/xmrunworker.h"

#include <exception>
#include <utility>

#include "xm/model/xmstatus.h"

namespace xm {

RunWorker::RunWorker(Txmanager& m, TaskInfo& t, std::int64_t position, core::Chan<bkmsg> done, Threads& owner,
                     core::Duration idle)
    : shared_(new Shared{m, t, position, std::move(done), idle, {}, {}, State::kGone, {}}), owner_(owner) {}

RunWorker::~RunWorker() { Stop(); }

void RunWorker::Dispatch(Cycle cycle) {
  Shared& sh = *shared_;
  std::string name;
  bool wake = false, start = false;
  {
    std::lock_guard<std::mutex> lk(sh.mu);
    if (sh.state == State::kStopped) return;
    start = sh.state == State::kGone;
    wake = sh.state == State::kWaiting;
    if (start) name = "run " + cycle.name;
    // A body still on its way back from the cycle before finds this one
    // when it looks.
    sh.next = std::move(cycle);
    sh.state = State::kGiven;
  }
  if (wake) sh.cv.notify_one();
  if (start) owner_.Start(std::move(name), [sh = shared_](const StopSignal& stop) { serve(sh, stop); });
}

void RunWorker::Stop() {
  Shared& sh = *shared_;
  {
    std::lock_guard<std::mutex> lk(sh.mu);
    sh.state = State::kStopped;
  }
  sh.cv.notify_one();
}

void RunWorker::serve(const std::shared_ptr<Shared>& sh, const StopSignal& stop) {
  std::string name;  // the thread's name without "run "
  std::unique_lock<std::mutex> lk(sh->mu);
  for (;;) {
    if (sh->state != State::kGiven && sh->state != State::kStopped) {
      sh->state = State::kWaiting;
      stop.setWaiting(true);
      bool handed = sh->cv.wait_for(lk, sh->idle, [&] { return sh->state != State::kWaiting; });
      stop.setWaiting(false);
      if (!handed) {
        // Idle for long: the thread goes back to its owner, and the next
        // cycle starts the worker again.
        sh->state = State::kGone;
        return;
      }
    }
    if (sh->state == State::kStopped) return;
    Cycle cycle = std::move(sh->next);
    sh->state = State::kBusy;
    lk.unlock();
    if (name.empty()) name = cycle.name;
    else if (cycle.name != name) stop.rename("run " + (name = cycle.name));
    runCycle(*sh, cycle, stop);
    lk.lock();
  }
}

void RunWorker::runCycle(Shared& sh, const Cycle& cycle, const StopSignal& stop) {
  TaskInfo& t = sh.task;
  RunContext c{t, sh.m, sh.position, cycle.runNumber, sh.done, t.canSleepChan, stop};
  try {
    cycle.run(c);
  } catch (const std::exception& e) {
    runRecovery(c, e.what());
  }
  // The loop starts the task again only once it has taken a record of this
  // worker: a cycle that ended without its record must not keep the task
  // out for ever.
  if (!c.sent && !cycleEnded(c)) sendCompletion(c, bkmsg{getTaskStatus(t), sh.position});
}

}  // namespace xm
