// The -pipeto child process: started with a pipe on its standard input and
// /dev/null for its standard output and error, in the server's process
// group, with default signal dispositions and an empty signal mask.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/process.h"
#include "common/core/result.h"
#include "common/core/uniquefd.h"

namespace rc {

// The program a -pipeto name stands for: a name with a "/" is taken as a
// path, any other is looked up in PATH; it must be an executable file.
// Error: exec: "name": executable file not found in $PATH (or the path's
// reason).
core::Result<std::string> lookPath(const std::string& name);

class PipeChild {
 public:
  // Starts `path` with `argv` (argv[0] first) and the server's environment.
  // `pipeFailed` tells whether the failure was making the pipe (otherwise
  // it was starting the program).
  static core::Result<std::unique_ptr<PipeChild>> Start(const std::string& path, const std::vector<std::string>& argv,
                                                       bool& pipeFailed);
  // Kills and reaps a child that was not reaped yet.
  ~PipeChild();
  PipeChild(const PipeChild&) = delete;
  PipeChild& operator=(const PipeChild&) = delete;

  pid_t pid() const { return child_.pid(); }

  // Writes all of `data` to the child's standard input. Gives up with an
  // error when, while the pipe is full, `abort` turns true or `gone` (when
  // given) says the client of the write has gone away: "write |1: client
  // gone after 65536 of 1048576 bytes". Other errors read "write |1: broken
  // pipe" (the child has closed its input or ended). One writer at a time.
  core::Result<void> Write(std::string_view data, const std::atomic<bool>& abort,
                           const std::function<bool()>& gone = {});
  // Closes the standard input; the child sees the end of its input. Not
  // while a Write runs.
  void CloseInput();

  // Waits until the child has ended, leaving it unreaped so that Signal
  // can never reach another process.
  core::Result<void> WaitEnded();
  // Reaps the ended child: "exit status 0", "signal: killed".
  std::string Reap();
  // Sends the signal while the child is not reaped.
  void Signal(int sig);

 private:
  PipeChild(core::Child child, core::UniqueFd in) : child_(std::move(child)), in_(std::move(in)) {}

  core::Child child_;
  core::UniqueFd in_;  // write end of the child's standard input, or none
  std::mutex mu_;      // orders Signal against Reap
  bool reaped_ = false;  // guarded by mu_
};

}  // namespace rc
