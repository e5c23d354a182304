// The subscriber command: events read from a queue bound to a broker
// exchange or from standard input, handed one at a time to an event
// handler, until the source ends, an interrupt arrives or a time-out passes.
// zol-event-sub makes one run; zol-alert-track fills the record with fixed
// arguments, installs a handler of its own and runs again and again.
#pragma once

#include <atomic>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "common/core/channel.h"
#include "common/core/duration.h"
#include "common/core/result.h"
#include "eventsub/batch.h"
#include "eventsub/handler.h"

namespace eventsub {

// The program's version, shown by -version.
inline constexpr std::string_view kVersion = "1.3.0";

// The broker side of a subscription.
struct amqpConfig {
  std::string exchange;  // -exchange
  std::string queue;     // -queue; "" gives a generated name
  bool noack = true;     // deliveries are acknowledged automatically
  std::string key;       // -key, the binding pattern
  std::string tag;       // the consumer tag: the program's base name
};

// What ParseFlags decided besides an error (which ends the program with 1).
enum class ParseOutcome {
  kRun,        // the options are good: Run may follow
  kExitOK,     // usage or version printed: exit 0
  kExitUsage,  // an option error, -h or -help, reported: exit 2
};

class ConsumeCmd {
 public:
  std::string Name;        // the program's base name, shown in the usage line
  std::string Source;      // "amqp" or "stdin"
  amqpConfig Amqp;
  batchConfig BatchCfg;
  bool array = false;
  bool arrays = false;
  HandlerPtr H;            // the handler of the next run
  core::Duration Timeout{0};
  bool Raw = false;
  bool Verbose = false;    // accepted, not used
  bool Insecure = false;

  // Where the command writes and reads: the process's streams by default.
  std::ostream* Out = &std::cout;
  std::ostream* Err = &std::cerr;
  int InputFd = 0;  // the stdin source
  // A channel that its owner closes when every run is to end (the tracker's
  // interrupt); no channel by default.
  core::Chan<int> Quit;

  // Parses the options, builds the handler (printing to Out, or the batch
  // handler with -batchname) and checks the combination. Usage and version
  // go to Err and Out; see ParseOutcome. Errors are the texts of the
  // subscriber's option checks and of NewBatchHandler.
  core::Result<ParseOutcome> ParseFlags(const std::vector<std::string>& args);

  // One run: the consumer, the interrupt watcher and the time-out are
  // started, the handler is started and fed events until the source ends,
  // an interrupt or Quit arrives or the time-out passes; then it is shut
  // down. Errors: the consumer's set-up and the handler's Start. Every
  // thread of the run is joined before it returns.
  core::Result<void> Run();

  // The error that ended the last run's broker connection (closed by the
  // broker or the network, a missed heartbeat) when that ended its source;
  // no error when the run ended otherwise.
  const core::Error& lostConnection() const { return lost_; }

  // Runs made in this process.
  static std::int64_t runCount();

 private:
  void printUsage() const;

  formatConfig formatCfg_;
  core::Error lost_;
};

}  // namespace eventsub
