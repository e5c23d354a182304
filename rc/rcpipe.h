// The pipe task: starts the -pipeto program once, waits for it on a thread
// of its own, and takes the writes of /pipe one body at a time, so that the
// bodies of concurrent requests never interleave in the child's input.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/core/result.h"
#include "rc/rcchild.h"

namespace rc {

class PipeTask {
 public:
  PipeTask() = default;
  // Stop() with a short grace when the owner did not stop the task.
  ~PipeTask();
  PipeTask(const PipeTask&) = delete;
  PipeTask& operator=(const PipeTask&) = delete;

  // Starts the task for `program` with `argText` split at white space as its
  // arguments (no quoting). Once only.
  void Start(const std::string& program, const std::string& argText);
  // True once the child has been started; it stays true after the child ends.
  bool Piping() const { return piping_.load(std::memory_order_acquire); }

  // Writes one body whole, under the pipe lock. The process ignores SIGPIPE
  // (Main sees to it), so a child that has gone gives a write error. A
  // write whose client has gone (`gone`, when given) gives up while it
  // waits for the lock ("client gone before its turn to write") or for a
  // full pipe (PipeChild::Write).
  core::Result<void> Write(std::string_view body, const std::function<bool()>& gone = {});
  // Writes waiting on a full pipe give up (the shutdown's last resort).
  void AbortWrites() { abort_.store(true); }

  // Ends the task: closes the child's input, waits up to `grace` for the
  // child to end, then terminates it (SIGTERM, two seconds later SIGKILL),
  // reaps it and joins the task's thread. Later calls do nothing.
  void Stop(std::chrono::milliseconds grace);

 private:
  void runPipeProgram(std::string program, std::string argText);
  // Waits until the task's thread has finished its work, at most `d`.
  bool waitDone(std::chrono::milliseconds d);

  std::thread thread_;
  std::unique_ptr<PipeChild> child_;  // set once, before piping_
  std::atomic<bool> piping_{false};
  std::atomic<bool> abort_{false};
  // The pipe's turn: one body at a time. A flag under a plain mutex rather
  // than a timed mutex, whose timed lock the thread checker cannot follow.
  std::mutex turnMu_;
  std::condition_variable turnCv_;
  bool writing_ = false;              // guarded by turnMu_
  std::mutex mu_;                     // guards done_ and stopped_
  std::condition_variable cv_;
  bool done_ = false;                 // the task's thread has nothing left to do
  bool stopped_ = false;
};

}  // namespace rc
