#include "eventsub/basichandler.h"

#include "common/core/text.h"

namespace eventsub {

core::Result<formatConfig> getFormatConfig(std::string_view format, bool array, bool arrays) {
  formatConfig cfg;
  cfg.formatter = event::format::Lookup(event::format::RawFormatters(), format);
  if (cfg.formatter == nullptr) return core::Error::New(core::Sprintf("invalid format: [%s]", format));
  if (arrays) {
    cfg.header = "[[\n";
    cfg.separator = ",\n";
    cfg.footer = "\n]]\n";
  } else if (array) {
    cfg.header = "[\n";
    cfg.separator = ",\n";
    cfg.footer = "\n]\n";
  }
  return cfg;
}

namespace {

// Held output beyond this goes out even while events keep coming.
constexpr std::size_t kHeldMost = 64 * 1024;

}  // namespace

// Only what is still held goes out: a handler that holds nothing leaves its
// stream alone, which may be gone by then.
basicHandler::~basicHandler() {
  if (!held_.empty()) Idle();
}

void basicHandler::write(std::string_view text) {
  held_.append(text);
  if (held_.size() >= kHeldMost) Idle();
}

void basicHandler::Idle() {
  if (!held_.empty()) {
    out_.write(held_.data(), static_cast<std::streamsize>(held_.size()));
    held_.clear();
  }
  out_.flush();
  out_.clear();  // a failed write is not looked at, and must not stop later ones
}

core::Result<void> basicHandler::Start() {
  write(formatCfg_.header);
  Idle();
  return core::Ok();
}

core::Result<void> basicHandler::Event(std::string_view bytes) {
  std::string text = formatCfg_.formatter->FormatRaw(bytes);
  if (formatCfg_.separator.empty() || count_ == 0) {
    write(text);
    if (text.empty() || text.back() != '\n') write("\n");
  } else {
    write(formatCfg_.separator);
    write("\n");
    write(text);
  }
  ++count_;
  return core::Ok();
}

core::Result<void> basicHandler::Shutdown() {
  write("\n");
  write(formatCfg_.footer);
  Idle();
  return core::Ok();
}

}  // namespace eventsub
