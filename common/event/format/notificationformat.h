// Text renderings of notification payloads.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/event/format/formatter.h"
#include "common/event/notification/notification.h"

namespace event::format {

// Format is const and takes the payload by reference, so one formatter can serve many records. The
// virtual destructor lets owners delete through this base.
class NotificationFormatter {
 public:
  virtual ~NotificationFormatter() = default;
  virtual std::string Format(const notification::Payload& p) const = 0;
};

const Registry<NotificationFormatter>& NotificationFormatters();

using NotificationColors = std::map<notification::Level, int>;
// info 32, warn 93, alert 31.
const NotificationColors& NotificationDefaultColors();

// --- Notification formatters ----------------------------------------------

class NotificationJSON final : public NotificationFormatter {
 public:
  // With the default of false the JSON is written without the pretty layout.
  explicit NotificationJSON(bool pretty = false) : Pretty(pretty) {}
  std::string Format(const notification::Payload& p) const override;
  bool Pretty;
};

// Joins the formatter interface with the colour switch of ColorFormatter. Format stays abstract
// here; subclasses build their text and pass the part to be coloured through Colored().
class NotificationColorFormatter : public NotificationFormatter, public ColorFormatter {
 public:
  // The map is taken by value and moved in, so each formatter owns its colours and later changes
  // to the caller's map have no effect.
  explicit NotificationColorFormatter(bool color, NotificationColors colors = NotificationDefaultColors())
      : Colors(std::move(colors)), color_(color) {}
  // Relaxed order is enough because the flag publishes no other data. A Format running during
  // SetColor may see either value.
  bool IsColor() const override { return color_.load(std::memory_order_relaxed); }
  void SetColor(bool on) override { color_.store(on, std::memory_order_relaxed); }

  // The text in the level's colour when colour is on and the level has one;
  // `colored` tells whether it was wrapped.
  std::string Colored(notification::Level l, std::string_view text, bool* colored = nullptr) const;

  // Not covered by the atomic flag: change it only while no other thread is formatting.
  NotificationColors Colors;

 private:
  // Atomic so that colour can be switched while records are being formatted. It also makes these
  // formatters neither copyable nor movable.
  std::atomic<bool> color_;
};

// Multi-line layout in which only the level name is coloured.
class NotificationBlock final : public NotificationColorFormatter {
 public:
  explicit NotificationBlock(bool color = false, NotificationColors colors = NotificationDefaultColors())
      : NotificationColorFormatter(color, std::move(colors)) {}
  std::string Format(const notification::Payload& p) const override;
};

// One-line layout: coloured upper-case level, time, source, host and message.
class NotificationLine final : public NotificationColorFormatter {
 public:
  explicit NotificationLine(bool color = false, NotificationColors colors = NotificationDefaultColors())
      : NotificationColorFormatter(color, std::move(colors)) {}
  std::string Format(const notification::Payload& p) const override;
};

// Gives the message alone; the level shows only through the colour.
class NotificationMessage final : public NotificationColorFormatter {
 public:
  explicit NotificationMessage(bool color = false, NotificationColors colors = NotificationDefaultColors())
      : NotificationColorFormatter(color, std::move(colors)) {}
  std::string Format(const notification::Payload& p) const override;
};

}  // namespace event::format
