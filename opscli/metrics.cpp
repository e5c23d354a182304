#include "opscli/metrics.h"

#include "opscli/stream.h"

namespace opscli {

core::Result<void> MetricsCmd::ParseFlags(const std::vector<std::string>& args) {
  core::FlagSet flags("metrics");
  flags.StringVar(&format, "format", "line", "Output format of metrics (json|pretty|line|property|event)");
  flags.StringVar(&key, "key", "#", "Routing key filter");
  flags.DurationVar(&timeout, "timeout", core::Duration(0), "timeout duration");
  return parseStreamFlags(flags, "metrics", args);
}

core::Result<void> MetricsCmd::Run() {
  if (auto r = checkConsul(); !r) return r;
  // metrics keeps the formatter's colour as the event library set it.
  const event::format::MetricFormatter* formatter = chooseFormatter(event::format::MetricFormatters(), format, "line");
  const bool wholeEvent = format == "event";

  auto stream = EventStream::Open({.exchange = "zol.metric",
                                   .bindingKey = key,
                                   .consumerTag = "zol-ops_metrics",
                                   .listeningID = "metricListening",
                                   .completedID = "streamCompleted",
                                   .timeout = timeout});
  if (!stream) return stream.error();
  return (*stream)->Run([&](const std::string& body) {
    auto e = parseStreamEvent(body);
    if (!e) return;
    auto* m = dynamic_cast<const event::metric::Payload*>(e->Payload.get());
    if (m == nullptr) {
      logInvalidPayload(body);
      return;
    }
    Printf("%s\n", wholeEvent ? prettyEvent(*e) : formatter->Format(*m));
  });
}

}  // namespace opscli
