/*
 * Prints metrics from the zol.metric exchange as they arrive, rendered by the formatter that
 * --format names. The flags stay in the command's fields until Run copies them into a StreamSpec
 * and hands over to streamPayloads, which blocks until the stream ends.
 */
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

  const StreamSpec spec{.exchange = "zol.metric", .bindingKey = key, .consumerTag = "zol-ops_metrics",
                        .listeningID = "metricListening", .completedID = "streamCompleted", .timeout = timeout};
  // The lambda can capture locals by reference because it is called on this thread, before
  // streamPayloads returns.
  return streamPayloads<event::metric::Payload>(
      spec, [&](const event::ZOLEvent& e, const auto& m) -> std::optional<std::string> {
        return wholeEvent ? prettyEvent(e) : formatter->Format(m);
      });
}

}  // namespace opscli
