/*
 * Turns a command line into one publishing run and its exit status. Main parses the arguments, and
 * either ends at once with the parser's status or applies the process-wide settings and hands
 * standard input to Run. Run builds the publishers, lets Publish drain the input through them,
 * reports failures and shuts the set down. Two observers carry what happens during the build and
 * the run to the logger, and build failures also to the output stream.
 */
#include "eventpub/command.h"

#include <iostream>

#include "common/core/options.h"
#include "common/core/text.h"
#include "common/logging/logging.h"
#include "common/service/identity.h"
#include "common/service/version.h"
#include "common/tls/tls.h"
#include "common/translate/translate.h"
#include "eventpub/eventtypes.h"
#include "eventpub/pipeline.h"
#include "eventpub/publishers.h"

namespace eventpub {

namespace {

// The records of the publisher set's build; its failures are also printed.
class SetLog final : public SetObserver {
 public:
  explicit SetLog(std::ostream& out) : out_(out) {}

  void Loading() override { logging::Default().Debug("loadPublishers"); }
  void Disabled(Sink s) override { logging::Default().Debug("publisherDisabled", SinkName(s)); }
  void ConfiguringAMQP(const std::string& payloadType, const std::string& exchange) override {
    logging::Default().Debugf("Configured to publish %s events to %s", payloadType, exchange);
  }
  void Adding(Sink s) override { logging::Default().Debug("addPublisher", SinkName(s)); }
  // The two broker failures are printed as catalog messages without a debug record here; other
  // failures print their own text and are logged too.
  void Failed(Failure f, const core::Error& err) override {
    if (f == Failure::kBrokerLookup) {
      out_ << translate::T("brokerNotFoundError", {{"error", err.text()}}) << "\n";
    } else if (f == Failure::kNoBroker) {
      out_ << translate::T("brokerNotFound") << "\n";
    } else {
      logging::Default().Debug("publisherInitError", err.text());
      out_ << err.text() << "\n";
    }
  }

 private:
  // Held by reference, so the stream must outlive this observer.
  std::ostream& out_;
};

// The records of the pipeline: one debug record per failed value and the
// status report at warning level.
class RunLog final : public Observer {
 public:
  void Failed(Stage stage, const core::Error& err) override {
    // The stage's numeric value is the index, so the ids must stay in the enum's order and a new
    // stage needs an entry here.
    static constexpr const char* kIds[] = {"readError", "eventError", "publishFailed"};
    logging::Default().Debug(kIds[static_cast<int>(stage)], err.text());
  }
  void StatusReport(const Counts& c, const core::Error& lastError) override {
    logging::Default().WarnX("statusUpdate", {{"successes", c.successes},
                                    {"readErrors", c.readErrors},
                                    {"parseErrors", c.parseErrors},
                                    {"publishErrors", c.publishErrors},
                                    {"totalErrors", c.totalErrors()}});
    // Publish clears the last error on each success: one failure followed by one success reports
    // totalErrors 1 and no error text.
    if (lastError) logging::Default().Warn("lastError", lastError.text());
  }
};

}  // namespace

ParsedArgs ParseArgs(const std::vector<std::string>& args, const std::string& invokedAs, std::ostream& out,
                     std::ostream& err) {
  Settings s;
  bool version = false;
  core::FlagSet flags(invokedAs);
  flags.SetOutput(&err);
  flags.StringVar(&s.httpURL, "http", "", "POST events to given `URL`");
  flags.BoolVar(&s.oauth, "oauth", false, "HTTP Publish endpoint is secured via OAuth");
  flags.BoolVar(&s.insecure, "insecure", false,
                "Allow connections to TLS sites without validating the server certificates");
  flags.StringVar(&s.exchange, "exchange", "", "Publish events to this AMQP `exchange`");
  flags.BoolVar(&s.events, "events", false, "Expect events (not payload) as input and publish as-is");
  flags.StringVar(&s.payloadType, "type", "", "Explicitly define payload type (required without -exchange or -events)");
  flags.BoolVar(&s.verbose, "verbose", false, "Verbose mode (output each event JSON to console)");
  flags.BoolVar(&version, "version", false, "Display version information");
  flags.BoolVar(&s.debug, "debug", false, "Enable debug logging");

  if (!flags.Parse(args)) return {std::nullopt, 2};
  // Parsing stops at the first argument that is no option. Booleans take a value only with an
  // equals sign, so `-verbose false -type metric` leaves [false -type metric] here.
  if (flags.NArg() > 0) {
    out << translate::T("unknownArguments", {{"args", core::TextOf(flags.Args())}}) << "\n";
    out.flush();
    flags.Usage();
    return {std::nullopt, 1};
  }
  // Tested before the payload type, so that -version alone needs no -type, but after the stray
  // arguments, so that `-version x` still ends with 1.
  if (version) {
    out << service::Version(service::BaseExecutable(), kVersion);
    return {std::nullopt, 0};
  }

  if (s.exchange.empty()) {
    // With no exchange there is nothing to derive the type from, so it is required even with
    // -events.
    if (s.payloadType.empty()) {
      out << translate::T("missingPayloadType") << "\n";
      return {std::nullopt, 1};
    }
    return {s, 0};
  }
  // Both paths below need the table's answer: one to warn about a mismatch, the other to fill in a
  // missing type, as zol.metric alone settles on metric.
  auto tableType = ExchangePayloadType(s.exchange);
  if (!s.payloadType.empty()) {
    // Another type than the table's is published all the same, after a
    // word of warning; an exchange not in the table takes any type.
    if (tableType && *tableType != s.payloadType) {
      out << translate::T("incompatibleExchange",
                          {{"payloadType", s.payloadType}, {"exchange", s.exchange}, {"eventType", std::string(*tableType)}})
          << "\n";
    }
    return {s, 0};
  }
  if (!tableType) {
    out << translate::T("exchangeNotRecognized", {{"exchange", s.exchange}}) << "\n";
    return {std::nullopt, 1};
  }
  s.payloadType = std::string(*tableType);
  return {s, 0};
}

void ApplySettings(const Settings& s) {
  // The command line decides, whatever the environment said.
  tls::SetSSLVerify(!s.insecure);
  // Without -debug the logger keeps the level it had.
  if (s.debug) logging::Default().SetLevel(logging::Level::debug);
}

int Run(const Settings& s, core::ByteSource& in, std::ostream& out) {
  SetSpec spec;
  spec.console = s.verbose;
  // Without -http the field keeps its default instead of being assigned an empty URL.
  if (!s.httpURL.empty()) spec.httpURL = s.httpURL;
  spec.oauth = s.oauth;
  spec.exchange = s.exchange;
  spec.payloadType = s.payloadType;
  // Declared before the set, and so destroyed after it, because the build is given its address.
  SetLog setLog(out);
  auto set = BuildPublisherSet(spec, &setLog, &out);
  if (!set) return 1;

  RunLog runLog;
  Options options;
  options.payloadType = s.payloadType;
  options.events = s.events;
  // Publish flushes before it returns, so the counts below include the late broker outcomes and
  // Shutdown comes after the last value was handed over.
  Outcome r = Publish(in, (*set)->publisher(), options, &runLog);
  // The reports along the way are rate-limited and come before the broker
  // has confirmed what is in flight; a run with failures ends with one
  // that counts them all, so that even a single failed value is said at
  // the default level.
  if (r.counts.totalErrors() > 0) runLog.StatusReport(r.counts, r.lastError);
  logging::Default().DebugX(service::BaseExecutable() + " complete",
                  {{"successes", r.counts.successes}, {"errors", r.counts.totalErrors()}});
  // A failed shutdown is logged at debug level only; the exit status depends on the counts alone.
  if (auto closed = (*set)->Shutdown(); !closed) logging::Default().Debug("pubCloseFailed", closed.error().text());
  return r.counts.totalErrors() > 0 ? 1 : 0;
}

int Main(int argc, char** argv) {
  // Skips the program name; with argc 0 there is none, and the range is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParsedArgs parsed = ParseArgs(args, argc > 0 ? argv[0] : "zol-event-pub", std::cout, std::cerr);
  if (!parsed.settings) return parsed.exitCode;
  ApplySettings(*parsed.settings);
  core::FdSource in(0);
  return Run(*parsed.settings, in, std::cout);
}

}  // namespace eventpub
