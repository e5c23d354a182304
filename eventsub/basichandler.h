// The subscriber's default sink: every event printed to a stream.
#pragma once

#include <cstdint>
#include <ostream>

#include "eventsub/handler.h"

namespace eventsub {

// Start writes the header. Each event is rendered by the formatter; the
// first (or every one, when the separator is empty) is written with a line
// end added unless it has one, every later one after the separator and a
// line end, with nothing added. Shutdown writes a line end and the footer.
// Writes are flushed whenever the run has no event waiting (Idle) and at
// Shutdown, so a burst of events goes out in few writes and a quiet stream
// at once; their errors are ignored.
class basicHandler final : public EventHandler {
 public:
  // The stream must outlive the handler.
  basicHandler(std::ostream& out, formatConfig formatCfg) : out_(out), formatCfg_(std::move(formatCfg)) {}

  core::Result<void> Event(std::string_view bytes) override;
  core::Result<void> Shutdown() override;
  core::Result<void> Start() override;
  void Idle() override;

  std::int64_t count() const { return count_; }

 private:
  void write(std::string_view text);

  std::ostream& out_;
  formatConfig formatCfg_;
  std::int64_t count_ = 0;  // events seen so far
};

}  // namespace eventsub
