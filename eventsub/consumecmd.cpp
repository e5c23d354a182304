#include "eventsub/consumecmd.h"

#include <signal.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "common/core/options.h"
#include "common/core/signal.h"
#include "common/core/text.h"
#include "common/event/consumer/consumer.h"
#include "common/logging/logging.h"
#include "common/service/identity.h"
#include "common/service/version.h"
#include "common/tls/tls.h"
#include "eventsub/basichandler.h"
#include "eventsub/fdinput.h"

namespace eventsub {

namespace {

std::atomic<std::int64_t> gRuns{0};

using event::consumer::Batch;

// The most events the run handles between two looks at its stop notices.
constexpr std::size_t kHandOff = event::consumer::kBatchMost;
// Batches the consumer may hand over before the run takes them.
constexpr std::size_t kBatchesWaiting = 4;

// What one run starts, stopped and joined on every way out of Run.
struct RunParts {
  core::Chan<std::string> done{1};  // room for the one end notice, so the consumer never waits on it
  // Room for a burst, so that the consumer hands events over without
  // waiting for the run to take each batch; bounded, as the events are.
  core::Chan<Batch<std::string>> raw{kBatchesWaiting};
  core::Chan<Batch<event::consumer::Printable>> events{kBatchesWaiting};
  core::Chan<int> stop{1};          // notices are offered, never waited on
  core::Chan<int> stopListening{1};
  core::Chan<int> interrupts{1};

  std::unique_ptr<event::consumer::AMQPConsumer> amqp;
  std::unique_ptr<FdInput> input;
  std::unique_ptr<event::consumer::ReaderConsumer> reader;
  std::thread consumer;
  std::unique_ptr<core::SignalNotify> notify;
  std::thread watcher;
  std::unique_ptr<core::Timer> timeout;

  RunParts() = default;
  RunParts(const RunParts&) = delete;
  RunParts& operator=(const RunParts&) = delete;

  ~RunParts() {
    stopListening.Close();
    if (timeout) timeout->Stop();
    // The consumer no longer takes deliveries once the run is over.
    if (amqp) {
      auto r = amqp->Shutdown();
      if (!r) logging::Default().Debug("consumerShutdownFailed", r.error().text());
    }
    if (input) input->Stop();
    events.Close();
    raw.Close();
    if (consumer.joinable()) consumer.join();
    if (watcher.joinable()) watcher.join();
    notify.reset();
    timeout.reset();
    stop.Close();
    done.Close();
  }
};

// Waits for an interrupt or the end of the run. Interrupts after the first
// are taken too, so that a second Ctrl+C does not cut a batch file or a
// ring update short while the run winds down.
void watchInterrupts(RunParts& parts, std::int64_t run) {
  bool interrupted = false;
  for (;;) {
    std::optional<int> sig, quit;
    core::SelectResult r = core::Select(core::OnRecv(parts.interrupts, &sig), core::OnRecv(parts.stopListening, &quit));
    if (r.index == 0 && r.ok) {
      if (!interrupted) parts.stop.TrySend(1);
      interrupted = true;
      continue;
    }
    break;
  }
  if (!interrupted) logging::Default().Debugf("Received message to stop listening for CTRL+C for #%d", run);
}

// One parsed envelope to the handler, as compact JSON, when it encodes and
// its payload is valid.
void handleEnvelope(EventHandler& h, const event::ZOLEvent& ev) {
  auto json = ev.MarshalJSON(false);
  if (!json) {
    logging::Default().Warn("invalidEvent", ev.ID, json.error().text());
    return;
  }
  if (!ev.Payload) {
    logging::Default().Warn("invalidPayload", "<nil>", "missing payload");
    return;
  }
  auto valid = ev.Payload->Validate();
  if (!valid) {
    logging::Default().Warn("invalidPayload", ev.Payload->String(), valid.error().text());
    return;
  }
  (void)h.Event(*json);
}

// The receive loop: until the end notice, a stop notice, the time-out or
// the owner's quit. Gives the error that ended the broker connection when
// that ended the source.
core::Error receiveEvents(EventHandler& h, RunParts& parts, const core::Chan<int>& quit) {
  const bool fromBroker = parts.amqp != nullptr;
  core::Chan<core::Timer::Fired> expired = parts.timeout ? parts.timeout->C() : core::Chan<core::Timer::Fired>();
  auto handleRaw = [&](const Batch<std::string>& b) {
    for (const std::string& text : *b) (void)h.Event(text);
    return b->size();
  };
  auto handleEvents = [&](const Batch<event::consumer::Printable>& b) {
    for (const event::consumer::Printable& p : *b) {
      if (p.event) {
        handleEnvelope(h, *p.event);
      } else {
        (void)h.Event(p.text);
      }
    }
    return b->size();
  };
  // Handles a batch that is already waiting: its events, 0 when none is.
  Batch<std::string> rawBatch;
  Batch<event::consumer::Printable> eventBatch;
  auto takeReady = [&]() -> std::size_t {
    if (parts.raw.TryRecv(rawBatch) == core::ChanStatus::kOk) return handleRaw(rawBatch);
    if (parts.events.TryRecv(eventBatch) == core::ChanStatus::kOk) return handleEvents(eventBatch);
    return 0;
  };
  // At the end notice every event handed over is handled: the consumer
  // sends it after its last. At a stop, what was waiting then (the
  // consumer may still be adding more).
  auto drain = [&](std::size_t most) {
    for (std::size_t n = 0; n < most;) {
      const std::size_t taken = takeReady();
      if (taken == 0) break;
      n += taken;
    }
  };
  for (;;) {
    bool waiting = true;  // a batch may be waiting still
    for (std::size_t taken = 0; taken < kHandOff;) {
      const std::size_t n = takeReady();
      if (n == 0) {
        waiting = false;
        break;
      }
      taken += n;
    }
    if (!waiting) h.Idle();
    std::optional<std::string> end;
    std::optional<Batch<std::string>> raw;
    std::optional<Batch<event::consumer::Printable>> ev;
    std::optional<int> stop, quitv;
    std::optional<core::Timer::Fired> fired;
    core::SelectResult r = core::Select(core::OnRecv(parts.done, &end), core::OnRecv(parts.raw, &raw),
                                        core::OnRecv(parts.events, &ev), core::OnRecv(parts.stop, &stop),
                                        core::OnRecv(expired, &fired), core::OnRecv(quit, &quitv));
    switch (r.index) {
      case 0: {
        drain(SIZE_MAX);
        // A half-open connection ends the stream as a broker's close does:
        // either way the subscription is gone, and the run's owner hears it.
        core::Error lost = fromBroker ? parts.amqp->LostConnection() : core::Error();
        if (end && !end->empty()) {
          logging::Default().Warn("eventSourceFailed", *end);
        } else if (fromBroker) {
          logging::Default().Warn("brokerStreamEnded");
        }
        return lost;
      }
      case 1:
        if (raw && *raw) handleRaw(*raw);
        break;
      case 2:
        if (ev && *ev) handleEvents(*ev);
        break;
      default:
        drain(kHandOff);
        return core::Error();
    }
  }
}

}  // namespace

std::int64_t ConsumeCmd::runCount() { return gRuns.load(); }

void ConsumeCmd::printUsage() const {
  *Err << core::Sprintf("Usage: %s -exchange <exchange> [options]\n", Name);
}

core::Result<ParseOutcome> ConsumeCmd::ParseFlags(const std::vector<std::string>& args) {
  core::FlagSet fs(Name);
  fs.SetOutput(Err);
  fs.SetUsage([this, &fs] {
    printUsage();
    fs.PrintDefaults();
  });
  bool debug = false;
  bool version = false;
  std::string format;
  fs.BoolVar(&debug, "debug", false, "Enable debug logging");
  fs.BoolVar(&version, "version", false, "Show version information");
  fs.StringVar(&Source, "source", "amqp", "`source` of events - amqp|stdin");
  fs.StringVar(&format, "format", "pretty", "Payload output format [`raw|pretty|json|flatjson`]");
  fs.BoolVar(&array, "array", false, "Array output format");
  fs.BoolVar(&arrays, "arrays", false, "Double array output format");
  fs.BoolVar(&Raw, "raw", false, "Receive events as-is (no parsing or validation)");
  fs.BoolVar(&Verbose, "verbose", false, "Enable verbose output");
  fs.BoolVar(&Insecure, "insecure", false,
             "Allow connections to TLS sites without validating the server certificates");
  fs.DurationVar(&Timeout, "timeout", core::Duration::zero(), "Maximum amount of `time` to run");
  fs.StringVar(&Amqp.exchange, "exchange", "", "override default exchange `name`");
  fs.StringVar(&Amqp.queue, "queue", "", "override default queue `name`");
  fs.StringVar(&Amqp.key, "key", "#", "AMQP routing key `pattern`");
  fs.StringVar(&BatchCfg.baseName, "batchname", "", "Base `name` of each output file");
  fs.StringVar(&BatchCfg.baseDir, "batchdir", "", "Base `directory` of output files");
  fs.IntVar(&BatchCfg.eventsPerBatch, "batchsize", 0, "Maximum `number` of events per batch");
  fs.DurationVar(&BatchCfg.timePerBatch, "batchtime", core::Duration::zero(),
                 "Maximum `time` before each batch completes");

  if (!fs.Parse(args)) return ParseOutcome::kExitUsage;
  if (args.empty()) {
    fs.Usage();
    return ParseOutcome::kExitOK;
  }
  if (fs.NArg() > 0) {
    *Out << core::Sprintf("Unknown argument(s): %s\n", fs.Args());
    Out->flush();
    fs.Usage();
    return ParseOutcome::kExitOK;
  }
  if (version) {
    *Out << service::Version(service::BaseExecutable(), kVersion) << "\n";
    Out->flush();
    return ParseOutcome::kExitOK;
  }

  tls::SetSSLVerify(!Insecure);
  if (debug) logging::Default().SetLevel(logging::Level::debug);

  if (array && arrays) return core::Error::New("Cannot specify both -array and -arrays");
  Source = core::ToLower(Source);
  if (Source != "amqp" && Source != "stdin") {
    return core::Error::New(core::Sprintf("Invalid source [%s]. Must be one of 'amqp' or 'stdin'", Source));
  }
  auto fmt = getFormatConfig(format, array, arrays);
  if (!fmt) return fmt.error();
  formatCfg_ = *fmt;

  if (!BatchCfg.baseName.empty()) {
    if (BatchCfg.eventsPerBatch == 0 && BatchCfg.timePerBatch == core::Duration::zero()) {
      return core::Error::New("-batchname requires either -batchsize or -batchtime");
    }
    auto h = NewBatchHandler(BatchCfg, formatCfg_);
    if (!h) return h.error();
    H = *h;
  } else {
    H = std::make_shared<basicHandler>(*Out, formatCfg_);
  }

  if (Source == "amqp" && Amqp.exchange.empty()) {
    return core::Error::New("The -exchange parameter is required for AMQP");
  }
  Amqp.tag = service::BaseExecutable();
  Amqp.noack = true;
  return ParseOutcome::kRun;
}

core::Result<void> ConsumeCmd::Run() {
  const std::int64_t run = ++gRuns;
  lost_ = core::Error();
  if (!H) return core::Error::New("no event handler");
  RunParts parts;

  if (Source == "amqp") {
    logging::Default().Debug("Initializing AMQP consumer...");
    auto c = event::consumer::NewAMQP(Amqp.exchange, Amqp.queue, Amqp.key, Amqp.tag);
    if (!c) return c.error();
    parts.amqp = std::move(*c);
    event::consumer::AMQPConsumer* consumer = parts.amqp.get();
    if (Raw) {
      parts.consumer = std::thread([consumer, &parts] { consumer->ReceiveRawBatches(parts.raw, parts.done); });
    } else {
      parts.consumer = std::thread([consumer, &parts] { consumer->ReceivePrintableBatches(parts.events, parts.done); });
    }
  } else {
    logging::Default().Debug("Initializing Stdin consumer...");
    parts.input = std::make_unique<FdInput>(InputFd);
    parts.reader = std::make_unique<event::consumer::ReaderConsumer>(*parts.input);
    event::consumer::ReaderConsumer* consumer = parts.reader.get();
    if (Raw) {
      parts.consumer = std::thread([consumer, &parts] { consumer->ReceiveRawBatches(parts.raw, parts.done); });
    } else {
      parts.consumer = std::thread([consumer, &parts] { consumer->ReceivePrintableBatches(parts.events, parts.done); });
    }
  }

  parts.notify = std::make_unique<core::SignalNotify>(parts.interrupts, std::initializer_list<int>{SIGINT});
  parts.watcher = std::thread([&parts, run] { watchInterrupts(parts, run); });
  if (Timeout > core::Duration::zero()) parts.timeout = std::make_unique<core::Timer>(Timeout);

  auto started = H->Start();
  if (!started) return started;

  lost_ = receiveEvents(*H, parts, Quit);

  logging::Default().Debug("receiveEvents completed. Shutting down this consumer.");
  parts.stopListening.Close();
  (void)H->Shutdown();
  return core::Ok();
}

}  // namespace eventsub
