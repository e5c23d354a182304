// Text renderings of log payloads: the formatter the logger writes its
// records with.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/core/error.h"
#include "common/event/format/formatter.h"
#include "common/core/template.h"
#include "common/event/log/log.h"

namespace event::format {

class LogFormatter {
 public:
  virtual ~LogFormatter() = default;
  // One record without a line end.
  virtual std::string Format(const log::Payload& p) const = 0;
  // Format(p) appended to `out`; formatters on the logger's hot path write
  // straight into the caller's buffer.
  virtual void FormatTo(const log::Payload& p, std::string& out) const { out += Format(p); }
};

const Registry<LogFormatter>& LogFormatters();

using LogColors = std::map<log::Level, int>;
// trace 97, debug 37, info 32, warn 93, error 31, fatal 91, none 37.
const LogColors& LogDefaultColors();

// --- Log formatters -------------------------------------------------------

class LogJSON final : public LogFormatter {
 public:
  explicit LogJSON(bool pretty = false) : Pretty(pretty) {}
  std::string Format(const log::Payload& p) const override;
  void FormatTo(const log::Payload& p, std::string& out) const override;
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

class LogLine final : public LogColorFormatter {
 public:
  explicit LogLine(bool color = false, LogColors colors = LogDefaultColors())
      : LogColorFormatter(color, std::move(colors)) {}
  std::string Format(const log::Payload& p) const override;
};

class LogFile final : public LogColorFormatter {
 public:
  explicit LogFile(bool color = false, LogColors colors = LogDefaultColors())
      : LogColorFormatter(color, std::move(colors)) {}
  std::string Format(const log::Payload& p) const override;
  void FormatTo(const log::Payload& p, std::string& out) const override;
};

class LogTerm final : public LogColorFormatter {
 public:
  explicit LogTerm(bool color = false, LogColors colors = LogDefaultColors())
      : LogColorFormatter(color, std::move(colors)) {}
  std::string Format(const log::Payload& p) const override;
};

class Logfmt final : public LogColorFormatter {
 public:
  explicit Logfmt(bool color = false, LogColors colors = LogDefaultColors())
      : LogColorFormatter(color, std::move(colors)) {}
  std::string Format(const log::Payload& p) const override;
};

class LogPlain final : public LogColorFormatter {
 public:
  explicit LogPlain(bool color = false, LogColors colors = LogDefaultColors())
      : LogColorFormatter(color, std::move(colors)) {}
  std::string Format(const log::Payload& p) const override;
};

class LogMessage final : public LogColorFormatter {
 public:
  explicit LogMessage(bool color = false, LogColors colors = LogDefaultColors())
      : LogColorFormatter(color, std::move(colors)) {}
  std::string Format(const log::Payload& p) const override;
};


// A log formatter driven by a template; see NewLogTemplate.
class LogTemplate final : public LogColorFormatter {
 public:
  std::string Format(const log::Payload& p) const override;

  std::string Template;  // the template source

 private:
  friend std::pair<std::shared_ptr<LogTemplate>, core::Error> NewLogTemplate(std::string_view text);
  LogTemplate();
  core::Result<core::Template> compiled_;
  core::TemplateFunctions functions_;  // levelColor reads this formatter's colour
};

// The template that "template" uses when KIV_LOG_TEMPLATE_FORMAT is empty.
extern const std::string_view kDefaultLogTemplate;

// A template formatter for `text`, with the functions levelColor (level) and
// timestamp (text, layout), and the error of reading the text. The formatter
// is returned also when the text does not read; it then yields the
// "invalid template: [%s] for %+v" text for every payload.
std::pair<std::shared_ptr<LogTemplate>, core::Error> NewLogTemplate(std::string_view text);

}  // namespace event::format
