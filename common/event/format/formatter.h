// What the formatter kinds share: the registries (one per kind of input,
// filled once at program start, entries shared by all their users), the
// colour switch of the coloured formatters, and the time layouts of the
// line forms. No Format operation fails: problems are written into the
// returned text. Formatters keep no state between calls and may be used by
// many threads at once.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace event::format {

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

}  // namespace event::format
