// Text renderings of metric payloads.
#pragma once

#include <memory>
#include <string>

#include "common/event/format/formatter.h"
#include "common/event/metric/metric.h"

namespace event::format {

class MetricFormatter {
 public:
  virtual ~MetricFormatter() = default;
  virtual std::string Format(const metric::Payload& p) const = 0;
};

const Registry<MetricFormatter>& MetricFormatters();

class MetricJSON final : public MetricFormatter {
 public:
  explicit MetricJSON(bool pretty = false) : Pretty(pretty) {}
  std::string Format(const metric::Payload& p) const override;
  bool Pretty;
};

// type__id__name=value, one line per metric.
class MetricProperty final : public MetricFormatter {
 public:
  std::string Format(const metric::Payload& p) const override;
};

// "<time> [type:id] name=value unit", one line per metric.
class MetricLine final : public MetricFormatter {
 public:
  std::string Format(const metric::Payload& p) const override;
};

}  // namespace event::format
