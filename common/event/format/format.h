// Text renderings of events, raw event bytes, and log, metric, ledger and
// notification payloads, each a formatter object registered under a short
// name in one registry per kind of input.
//
// The registries and formatter objects are made when the program starts and
// live for the whole process; a registry entry is shared by all its users,
// so SetColor on an entry holds for every later use of it. No Format
// operation fails: problems are written into the returned text. Formatters
// keep no state between calls and may be used by many threads at once.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/core/error.h"
#include "common/event/event.h"
#include "common/event/format/template.h"
#include "common/event/ledger/ledger.h"
#include "common/event/log/log.h"
#include "common/event/metric/metric.h"
#include "common/event/notification/notification.h"

namespace event::format {

// Formatter contracts.
class EventFormatter {
 public:
  virtual ~EventFormatter() = default;
  virtual std::string Format(const ZOLEvent& e) const = 0;
};

class RawFormatter {
 public:
  virtual ~RawFormatter() = default;
  virtual std::string FormatRaw(std::string_view bytes) const = 0;
};

class LogFormatter {
 public:
  virtual ~LogFormatter() = default;
  // One record without a line end.
  virtual std::string Format(const log::Payload& p) const = 0;
};

class LedgerFormatter {
 public:
  virtual ~LedgerFormatter() = default;
  virtual std::string Format(const ledger::Payload& p) const = 0;
};

class MetricFormatter {
 public:
  virtual ~MetricFormatter() = default;
  virtual std::string Format(const metric::Payload& p) const = 0;
};

class NotificationFormatter {
 public:
  virtual ~NotificationFormatter() = default;
  virtual std::string Format(const notification::Payload& p) const = 0;
};

// Offered by the coloured formatters; find it with dynamic_cast.
class ColorFormatter {
 public:
  virtual ~ColorFormatter() = default;
  virtual bool IsColor() const = 0;
  // Meant to be called before formatting starts.
  virtual void SetColor(bool on) = 0;
};

// Registries, filled once at program start.
template <typename F>
using Registry = std::map<std::string, std::shared_ptr<F>, std::less<>>;

const Registry<EventFormatter>& EventFormatters();
const Registry<RawFormatter>& RawFormatters();
const Registry<LedgerFormatter>& LedgerFormatters();
const Registry<MetricFormatter>& MetricFormatters();
const Registry<LogFormatter>& LogFormatters();
const Registry<NotificationFormatter>& NotificationFormatters();

// The entry `name` of `r`, or null.
template <typename F>
F* Lookup(const Registry<F>& r, std::string_view name) {
  auto it = r.find(name);
  return it == r.end() ? nullptr : it->second.get();
}

// Colour default of the coloured formatters: true unless KIV_COLOR_ENABLE,
// lower-cased, was "false" at program start. A program may set it before
// formatting starts (and pass it to SetColor).
extern std::atomic<bool> ColorDefault;

using LogColors = std::map<log::Level, int>;
using NotificationColors = std::map<notification::Level, int>;
// trace 97, debug 37, info 32, warn 93, error 31, fatal 91, none 37.
const LogColors& LogDefaultColors();
// info 32, warn 93, alert 31.
const NotificationColors& NotificationDefaultColors();

// ESC "[" code "m" text ESC "[0m"; the text unchanged when colour is
// suppressed process-wide (standard output no terminal, or TERM "dumb", at
// program start).
std::string Colorize(int code, std::string_view text);
// True when colouring is suppressed process-wide.
bool ColorSuppressed();

// Time layouts (core/timefmt.h notation) used by "line" and "term"; both
// start as "2006-01-02 15:04:05.000". Set them before formatting starts.
extern std::string LineTimeStampFormat;
extern std::string TermTimeStampFormat;

// --- Event and raw formatters ---------------------------------------------

class RawFormat final : public EventFormatter, public RawFormatter {
 public:
  std::string Format(const ZOLEvent& e) const override;
  std::string FormatRaw(std::string_view bytes) const override { return std::string(bytes); }
};

class JSONFormat final : public EventFormatter, public RawFormatter {
 public:
  explicit JSONFormat(bool pretty = false) : Pretty(pretty) {}
  std::string Format(const ZOLEvent& e) const override;
  std::string FormatRaw(std::string_view bytes) const override;
  bool Pretty;
};

class FlatJSONFormat final : public EventFormatter, public RawFormatter {
 public:
  explicit FlatJSONFormat(bool pretty = true) : Pretty(pretty) {}
  std::string Format(const ZOLEvent& e) const override;
  std::string FormatRaw(std::string_view bytes) const override;
  bool Pretty;
};

// --- Ledger and metric formatters -----------------------------------------

class LedgerJSON final : public LedgerFormatter {
 public:
  explicit LedgerJSON(bool pretty = false) : Pretty(pretty) {}
  std::string Format(const ledger::Payload& p) const override;
  bool Pretty;
};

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

// --- Log formatters -------------------------------------------------------

class LogJSON final : public LogFormatter {
 public:
  explicit LogJSON(bool pretty = false) : Pretty(pretty) {}
  std::string Format(const log::Payload& p) const override;
  bool Pretty;
};

class LogFlatJSON final : public LogFormatter {
 public:
  explicit LogFlatJSON(bool pretty = true) : Pretty(pretty) {}
  std::string Format(const log::Payload& p) const override;
  bool Pretty;
};

// Common part of the coloured log formatters.
class LogColorFormatter : public LogFormatter, public ColorFormatter {
 public:
  explicit LogColorFormatter(bool color, LogColors colors = LogDefaultColors())
      : Colors(std::move(colors)), color_(color) {}
  bool IsColor() const override { return color_.load(std::memory_order_relaxed); }
  void SetColor(bool on) override { color_.store(on, std::memory_order_relaxed); }

  // The text in the level's colour when colour is on and the level has one.
  std::string Colored(log::Level l, std::string_view text) const;

  LogColors Colors;

 private:
  std::atomic<bool> color_;
};

#define ZOL_LOG_COLOR_FORMATTER(Name)                                   \
  class Name final : public LogColorFormatter {                         \
   public:                                                              \
    explicit Name(bool color = false, LogColors colors = LogDefaultColors()) \
        : LogColorFormatter(color, std::move(colors)) {}                \
    std::string Format(const log::Payload& p) const override;           \
  }
ZOL_LOG_COLOR_FORMATTER(LogLine);
ZOL_LOG_COLOR_FORMATTER(LogFile);
ZOL_LOG_COLOR_FORMATTER(LogTerm);
ZOL_LOG_COLOR_FORMATTER(Logfmt);
ZOL_LOG_COLOR_FORMATTER(LogPlain);
ZOL_LOG_COLOR_FORMATTER(LogMessage);
#undef ZOL_LOG_COLOR_FORMATTER

// A log formatter driven by a template; see NewLogTemplate.
class LogTemplate final : public LogColorFormatter {
 public:
  std::string Format(const log::Payload& p) const override;

  std::string Template;  // the template source

 private:
  friend std::pair<std::shared_ptr<LogTemplate>, core::Error> NewLogTemplate(std::string_view text);
  LogTemplate();
  core::Result<format::Template> compiled_;
  format::Template::Functions functions_;  // levelColor reads this formatter's colour
};

// The template that "template" uses when KIV_LOG_TEMPLATE_FORMAT is empty.
extern const std::string_view kDefaultLogTemplate;

// A template formatter for `text`, with the functions levelColor (level) and
// timestamp (text, layout), and the error of reading the text. The formatter
// is returned also when the text does not read; it then yields the
// "invalid template: [%s] for %+v" text for every payload.
std::pair<std::shared_ptr<LogTemplate>, core::Error> NewLogTemplate(std::string_view text);

// --- Notification formatters ----------------------------------------------

class NotificationJSON final : public NotificationFormatter {
 public:
  explicit NotificationJSON(bool pretty = false) : Pretty(pretty) {}
  std::string Format(const notification::Payload& p) const override;
  bool Pretty;
};

class NotificationColorFormatter : public NotificationFormatter, public ColorFormatter {
 public:
  explicit NotificationColorFormatter(bool color, NotificationColors colors = NotificationDefaultColors())
      : Colors(std::move(colors)), color_(color) {}
  bool IsColor() const override { return color_.load(std::memory_order_relaxed); }
  void SetColor(bool on) override { color_.store(on, std::memory_order_relaxed); }

  // The text in the level's colour when colour is on and the level has one;
  // `colored` tells whether it was wrapped.
  std::string Colored(notification::Level l, std::string_view text, bool* colored = nullptr) const;

  NotificationColors Colors;

 private:
  std::atomic<bool> color_;
};

#define ZOL_NOTIFICATION_COLOR_FORMATTER(Name)                                          \
  class Name final : public NotificationColorFormatter {                                \
   public:                                                                              \
    explicit Name(bool color = false, NotificationColors colors = NotificationDefaultColors()) \
        : NotificationColorFormatter(color, std::move(colors)) {}                       \
    std::string Format(const notification::Payload& p) const override;                 \
  }
ZOL_NOTIFICATION_COLOR_FORMATTER(NotificationBlock);
ZOL_NOTIFICATION_COLOR_FORMATTER(NotificationLine);
ZOL_NOTIFICATION_COLOR_FORMATTER(NotificationMessage);
#undef ZOL_NOTIFICATION_COLOR_FORMATTER

}  // namespace event::format
