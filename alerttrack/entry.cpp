/*
 * Runs the tracker as a command: Main checks the options and prepares the subscriber, then
 * runCycles repeats wait, configuration and consumer run until the stop flag is set. That one flag
 * ties the parts together: the interrupt thread sets it, and the waits, the pauses, the handler
 * and the subscriber's Quit all watch it. The configured ring size is read anew in each cycle, so
 * a change takes effect with the next consumer run.
 */
#include "alerttrack/entry.h"

#include <signal.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "alerttrack/ring.h"
#include "common/config/config.h"
#include "common/core/options.h"
#include "common/core/signal.h"
#include "common/core/text.h"
#include "common/logging/logging.h"
#include "common/service/wait/wait.h"
#include "common/service/identity.h"
#include "common/service/version.h"
#include "common/translate/translate.h"

namespace alerttrack {

namespace {

using std::chrono::seconds;

constexpr std::string_view kConfigPrefix = "config/ops/alert-track";
constexpr core::Duration kMaxWait = seconds(3);
constexpr core::Duration kConfigPause = seconds(10);
constexpr core::Duration kErrorPause = seconds(2);
// With a kConfigPause of 10 seconds, a lasting failure is tried about six times for each warning
// logged.
constexpr std::chrono::steady_clock::duration kConfigWarnEvery = std::chrono::minutes(1);

// Sets the stop flag at the first interrupt and takes the later ones, so a
// ring update in progress is finished before the program ends.
class InterruptWatcher {
 public:
  explicit InterruptWatcher(StopFlag& stop)
      : notify_(interrupts_, {SIGINT}), thread_([this, &stop] { watch(stop); }) {}
  ~InterruptWatcher() {
    // Closing done_ makes the second case of the select ready, which ends watch; without it the
    // join would block forever.
    done_.Close();
    thread_.join();
  }
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

 private:
  void watch(StopFlag& stop) {
    for (;;) {
      std::optional<int> sig, done;
      core::SelectResult r = core::Select(core::OnRecv(interrupts_, &sig), core::OnRecv(done_, &done));
      // Index 0 is the interrupt channel. The loop goes on after the first signal so that later
      // ones are received and change nothing.
      if (r.index != 0 || !r.ok) return;
      if (!stop.IsSet()) {
        logging::Default().Info("interruptSignal");
        stop.Set();
      }
    }
  }

  // Members are built in this order, so thread_ must stay last: its function uses both channels as
  // soon as it starts.
  core::Chan<int> interrupts_{1};
  core::Chan<int> done_{0};
  core::SignalNotify notify_;
  std::thread thread_;
};

// The wait for Consul and the broker, cut short by the stop flag: its pause
// ends, and its clock then moves on a day at every reading, so the wait
// gives up at its next test of the limit.
service::WaitDeps stoppableWait(const StopFlag& stop) {
  service::WaitDeps d;
  d.sleep = [&stop](core::Duration p) { stop.Sleep(p); };
  // Held through a shared pointer so that copies of the clock function advance one common count.
  auto readings = std::make_shared<int>(0);
  d.now = [&stop, readings] {
    auto t = std::chrono::steady_clock::now();
    // The offset grows because a fixed one would cancel out if the start time were also read after
    // the stop. Here the first such reading is 24 hours ahead and the second 48, so their
    // difference far exceeds the 3 seconds of kMaxWait.
    if (stop.IsSet()) t += std::chrono::hours(24) * ++*readings;
    return t;
  };
  return d;
}

}  // namespace

// Syntax and range failures both end up in one reason, so they share the warning and the default:
// "100000" is taken, while "0", "100001" and "abc" each give 30. Once *warned is true, later bad
// values fall back silently.
std::int64_t ringSize(std::string_view text, bool* warned) {
  auto v = ParseRingNumber(text);
  core::Error why = v.error();
  if (v && (*v < 1 || *v > kMaxRingSize)) {
    why = core::Error::New(core::Sprintf("the ring size must lie between 1 and %d: %d", kMaxRingSize, *v));
  }
  if (!why) return *v;
  if (!*warned) {
    logging::Default().Warn("invalidConfig", "max", why.text());
    *warned = true;
  }
  return kDefaultRingSize;
}

void runCycles(eventsub::ConsumeCmd& cmd, StopFlag& stop) {
  bool sizeWarned = false;
  std::optional<std::chrono::steady_clock::time_point> configWarned;
  while (!stop.IsSet()) {
    logging::Default().Info("waitForConsulRabbit");
    auto ready = service::WaitForConsulRabbitWith(kMaxWait, stoppableWait(stop));
    // Tested before the result, since a wait cut short by the stop also gives up.
    if (stop.IsSet()) break;
    if (!ready) continue;

    auto cfg = config::NewConsulConfig(kConfigPrefix);
    if (!cfg) {
      const auto now = std::chrono::steady_clock::now();
      if (!configWarned || now - *configWarned >= kConfigWarnEvery) {
        logging::Default().Warn("consulConfigFailed", cfg.error().text());
        configWarned = now;
      }
      stop.Sleep(kConfigPause);
      continue;
    }
    // This is the configured size; the handler's Start copies it to the ring's own max key, where
    // readers look.
    const std::int64_t size = ringSize((*cfg)->GetSafe("max", "30"), &sizeWarned);
    if (stop.IsSet()) break;

    cmd.H = std::make_shared<lastNHandler>(size, &stop);
    logging::Default().Info("startingConsumer");
    auto ran = cmd.Run();
    if (!ran) {
      logging::Default().Error("errorOccurred", ran.error().text());
      // Only a failed run pauses here; otherwise the next cycle begins at once with its wait.
      stop.Sleep(kErrorPause);
    }
    logging::Default().Info("consumerExited");
  }
}

int Main(int argc, char** argv) {
  eventsub::ConsumeCmd cmd;
  cmd.Name = service::BaseExecutable();

  core::FlagSet fs(cmd.Name);
  bool debug = false, verbose = false, version = false;
  fs.BoolVar(&debug, "debug", false, "Enable debug logging");
  fs.BoolVar(&verbose, "verbose", false, "Enable verbose output");
  fs.BoolVar(&version, "version", false, "Show version information");
  if (!fs.Parse(argc, argv)) return 2;
  if (fs.NArg() > 0) {
    std::cout << core::Sprintf("Unknown argument(s): %s\n", fs.Args()) << std::flush;
    fs.PrintDefaults();
    return 1;
  }
  if (version) {
    std::cout << service::Version(cmd.Name, eventsub::kVersion) << "\n" << std::flush;
    return 0;
  }
  logging::Default().Info("starting", cmd.Name);
  if (debug) logging::Default().SetLevel(logging::Level::debug);

  // The queue name follows the executable's name, so instances started under one name share a
  // queue, and renaming the program moves it to another.
  auto parsed = cmd.ParseFlags({"-exchange", "zol.notification", "-queue", cmd.Name + "-shared-queue", "-key",
                                "notification.*.*.*.alert"});
  if (!parsed || *parsed != eventsub::ParseOutcome::kRun) {
    std::string why = parsed ? "the subscriber options were not accepted" : parsed.error().text();
    std::cerr << translate::T2("invalidUsage", why) << std::endl;
    return 1;
  }

  StopFlag stop;
  cmd.Quit = stop.Quit();
  {
    // The inner scope joins the watcher's thread before the flag it refers to is destroyed.
    InterruptWatcher watcher(stop);
    runCycles(cmd, stop);
  }
  logging::Default().Info("exiting", cmd.Name);
  return 0;
}

}  // namespace alerttrack
