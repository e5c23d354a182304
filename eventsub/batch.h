// Batch files: the subscriber's sink that writes events into a series of
// files in one directory. Each batch is written under a temporary name and
// renamed to its final name once complete, so a reader that takes final
// names only ever sees whole batches:
//
//   tmp_<base>_<stamp at open>.tmp  ->  <base>_<stamp at close>.json
//
// stamps in local time as YYYYMMDDhhmmss. A batch completes after a number
// of events, after a time, or at Shutdown. A closed batch never replaces a
// file: when its final name is taken, the stamp moves on a second at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/core/duration.h"
#include "common/core/result.h"
#include "common/core/timefmt.h"
#include "common/core/uniquefd.h"
#include "eventsub/handler.h"

namespace eventsub {

// The shortest time limit a batch may have.
inline constexpr core::Duration kMinTimePerBatch = std::chrono::seconds(5);

struct batchConfig {
  std::string baseDir;                  // -batchdir; "" is the current directory
  std::string baseName;                 // -batchname
  std::int64_t eventsPerBatch = 0;      // -batchsize; 0 or less: no count limit
  core::Duration timePerBatch{0};       // -batchtime; 0 or less: no time limit
};

// Checks the options in this order and makes the handler (no file is opened
// yet). Errors: "Invalid base directory [%s]: %s" (no absolute form, or the
// directory cannot be looked up), "[%s] is not a directory", "basename [%s]
// must not include directory paths", "max time per file of [%s] is less
// than minimum of [%s]".
core::Result<HandlerPtr> NewBatchHandler(batchConfig cfg, formatConfig formatCfg);

// The batch sink. Event, Start, Shutdown and the timer's rotation are
// serialised by one lock; the timer waits on a thread of its own (started
// by Start, joined by Shutdown or the destructor) without holding it.
//
// Failures to open, write or rename are logged at error level ("fileError",
// "closeFileError", "renameFileError") and returned; a failed write leaves
// the file as it was before it. Without a current file (its open failed)
// the next event tries to open one; if that fails too the event is dropped.
class batchHandler final : public EventHandler {
 public:
  // Takes the configuration as it is: NewBatchHandler checks it (tests use
  // shorter time limits). baseDir must be absolute.
  batchHandler(batchConfig cfg, formatConfig formatCfg);
  // Stops the timer; a batch still open stays under its temporary name.
  ~batchHandler() override;
  batchHandler(const batchHandler&) = delete;
  batchHandler& operator=(const batchHandler&) = delete;

  core::Result<void> Event(std::string_view bytes) override;
  core::Result<void> Shutdown() override;
  core::Result<void> Start() override;

  // The names at a given moment, for tests.
  std::string tempName(const core::Time& t) const;
  std::string finalName(const core::Time& t) const;

 private:
  using Clock = std::chrono::steady_clock;

  // All below run with lock_ held.
  core::Result<void> next();
  core::Result<void> closeCurrent();
  core::Result<void> closeFile();
  core::Result<void> writeOut(std::string_view text);
  void resetTimer();
  std::string state() const;

  void runTimer();
  void stopTimer();

  const batchConfig batchCfg_;
  const formatConfig formatCfg_;

  std::mutex lock_;  // guards every member below
  core::UniqueFd out_;              // the current batch file, none between batches
  std::string outPath_;             // its temporary path
  std::int64_t size_ = 0;           // bytes in it
  std::int64_t n_ = 0;              // events written to it
  Clock::time_point batchStartTime_{};
  Clock::time_point timerStart_{};  // when the timer's present wait began
  bool timerRestarted_ = false;     // a new batch began: the timer waits afresh
  bool timerStop_ = false;
  std::condition_variable timerCv_;
  std::thread timer_;               // started and joined by this thread's owner only
};

}  // namespace eventsub
