/*
 * Feeds /pipe payloads to the standard input of one child program. A thread of the task's own
 * starts the child, publishes it through piping_, waits for its end and sets done_. Each request
 * thread passes two gates: a Slot bounds how many requests are in flight, then the writing_ flag
 * lets a single body through to the child. Stop sets abort_, takes the write turn for good, closes
 * the input and joins the thread.
 */
#include "rc/rcpipe.h"

#include <signal.h>

#include <cerrno>

#include "common/core/duration.h"
#include "common/core/error.h"
#include "common/core/text.h"
#include "rc/rcserver.h"
#include "xl/xllogr.h"

namespace rc {
namespace {

// How often a write waiting for the pipe lock looks whether its client is
// still there.
constexpr std::chrono::milliseconds kLockPoll(100);

// Holds a place among the /pipe requests in flight for its lifetime.
class Slot {
 public:
  Slot(Slots& slots, std::chrono::milliseconds wait, const std::function<bool()>& gone)
      : slots_(slots), taken_(slots.Take(wait, gone)) {}
  ~Slot() {
    // Only `yes` took a place; a release after `busy` or `gone` would lower the count and let in
    // more requests than the limit.
    if (taken_ == Slots::Taken::yes) slots_.Release();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  Slots::Taken taken() const { return taken_; }

 private:
  Slots& slots_;
  Slots::Taken taken_;
};

}  // namespace

PipeTask::~PipeTask() { Stop(std::chrono::seconds(2)); }

void PipeTask::Start(const std::string& program, const std::string& argText) {
  // Assigning over a joinable std::thread would terminate the process.
  if (thread_.joinable()) return;
  thread_ = std::thread(&PipeTask::runPipeProgram, this, program, argText);
}

void PipeTask::runPipeProgram(std::string pgm1, std::string argText) {
  core::Error err;
  std::string status1;
  if (auto path1 = lookPath(pgm1); !path1) {
    err = path1.error();
    xl::Lgw("pipeProgramNotFound", "pgm1", pgm1);
  } else {
    xl::Lgd("pipeProgram", "pgm1", pgm1, "path1", *path1);
    // The child sees the name as configured in argv[0], not the path found; "-a  b" as argText
    // gives {pgm1, "-a", "b"}.
    std::vector<std::string> argv{pgm1};
    for (auto& a : fields(argText)) argv.push_back(std::move(a));
    bool pipeFailed = false;
    if (auto child = PipeChild::Start(*path1, argv, pipeFailed); !child) {
      err = child.error();
      if (pipeFailed) xl::Lgw("stdinPipeError", "pgm1", pgm1, "err", err);
      else xl::Lge("pipeProgramStartFailure", "pgm1", pgm1, "error", err);
    } else {
      child_ = std::move(*child);
      // Must follow the assignment of child_: the release store pairs with the acquire in
      // Piping(), so whoever reads true also sees child_ set.
      piping_.store(true, std::memory_order_release);
      xl::Lgi("pipePgmProcessStarted", "pgm1", pgm1, "pid1", static_cast<std::int64_t>(child_->pid()));
      if (auto waited = child_->WaitEnded(); !waited) err = waited.error();
      status1 = child_->Reap();
    }
  }
  xl::Lgi("pipePgmProcessEnded", "pgm1", pgm1, "status1", status1, "err", err);
  std::lock_guard<std::mutex> lock(mu_);
  // Set after a failed start too, so waitDone never sits out its time for a child that never ran.
  done_ = true;
  cv_.notify_all();
}

core::Result<void> PipeTask::Write(std::string_view body, const std::function<bool()>& gone) {
  {
    std::unique_lock<std::mutex> lock(turnMu_);
    // Neither abort_ nor a leaving client notifies turnCv_, hence the timed wait.
    while (writing_) {
      if (abort_.load()) return core::OSError("write", "|1", ECANCELED);
      if (gone && gone()) return core::Error::New("write |1: client gone before its turn to write");
      turnCv_.wait_for(lock, kLockPoll);
    }
    writing_ = true;
  }
  // Gives the turn back on every return below, failures included; all waiters are notified because
  // Stop waits on the same condition variable as the writers.
  struct Turn {
    PipeTask& t;
    ~Turn() {
      {
        std::lock_guard<std::mutex> lock(t.turnMu_);
        t.writing_ = false;
      }
      t.turnCv_.notify_all();
    }
  } turn{*this};
  if (!Piping()) return core::Error::New("the pipe program is not running");
  return child_->Write(body, abort_, gone);
}

bool PipeTask::waitDone(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, d, [this] { return done_; });
}

void PipeTask::Stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  if (!thread_.joinable()) return;
  // The child ends at the end of its input; one that does not is ended.
  if (Piping()) {
    // Has to come before the wait for the turn, which has no time limit: a writer stuck on a full
    // pipe would otherwise hold it up.
    abort_.store(true);
    // The body being written ends first (abort_ cuts it short).
    std::unique_lock<std::mutex> lock(turnMu_);
    turnCv_.wait(lock, [this] { return !writing_; });
    // Never reset, so a later Write stays in its loop, sees abort_ and returns ECANCELED instead
    // of touching the closed input.
    writing_ = true;  // no later body starts
    child_->CloseInput();
  }
  // With the destructor's grace of two seconds, a child that ignores everything gets SIGTERM after
  // two seconds and SIGKILL after four.
  if (!waitDone(grace) && Piping()) {
    child_->Signal(SIGTERM);
    if (!waitDone(std::chrono::seconds(2))) child_->Signal(SIGKILL);
  }
  thread_.join();
}

void LiveDrop::uPipe(const Request& r, Reply& w) {
  const std::string stamp = stampNow();
  // Beyond the bound a request waits for a place; a child that takes its
  // input frees one soon, one that does not never does.
  Slot slot(pipeSlots_, deps_.pipeWait, r.clientGone);
  // The reply is left untouched, as nobody is there to read it.
  if (slot.taken() == Slots::Taken::gone) {
    stats_.Error(Kind::pipe);
    xl::Lge("pipeCopyFailure", "error", core::Error::New("write |1: client gone before its turn to write"));
    return;
  }
  if (slot.taken() == Slots::Taken::busy) {
    stats_.Error(Kind::pipe);
    xl::Lge("pipeRequestsBusy", "limit", pipeSlots_.limit());
    w.status = 503;
    w.contentType = "text/plain; charset=utf-8";
    w.body = core::Sprintf(
        "Service unavailable: %d /pipe requests are waiting for the pipe program and none ended within %s; the "
        "payload was not taken, send it again later.\n",
        pipeSlots_.limit(), core::FormatDuration(deps_.pipeWait));
    return;
  }
  const std::string* body = readBody(r);
  if (xl::Debug()) xl::Lgd("serverPipeRequestBody", "body", loggedBody(r.body));
  // A null body was already counted and logged by readBody, so no second error is added here.
  if (body != nullptr) {
    if (auto written = pipe_->Write(*body, r.clientGone); !written) {
      stats_.Error(Kind::pipe);
      xl::Lge("pipeCopyFailure", "error", written.error());
    } else {
      stats_.Success(Kind::pipe, body->size());
      xl::Lgi("pipeCopiedBytes", "cnt", body->size());
    }
  }
  confirm(stamp, w);
}

}  // namespace rc
