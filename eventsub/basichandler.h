// The subscriber's default sink: every event printed to a stream.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "eventsub/handler.h"

namespace eventsub {

// Start writes the header. Each event is rendered by the formatter; the
// first (or every one, when the separator is empty) is written with a line
// end added unless it has one, every later one after the separator and a
// line end, with nothing added. Shutdown writes a line end and the footer.
// Output is held and written out whenever the run has no event waiting
// (Idle), when a good deal is held, at Shutdown and when the handler goes,
// so a burst of events goes out in few writes and a quiet stream at once;
// write errors are ignored.
class basicHandler final : public EventHandler {
 public:
  // The stream must outlive the handler.
  basicHandler(std::ostream& out, formatConfig formatCfg) : out_(out), formatCfg_(std::move(formatCfg)) {}
  ~basicHandler() override;
  basicHandler(const basicHandler&) = delete;
  basicHandler& operator=(const basicHandler&) = delete;

  core::Result<void> Event(std::string_view bytes) override;
  core::Result<void> Shutdown() override;
  core::Result<void> Start() override;
  void Idle() override;

  std::int64_t count() const { return count_; }

 private:
  void write(std::string_view text);

  std::ostream& out_;
  formatConfig formatCfg_;
  std::string held_;  // written, not yet given to out_
  std::int64_t count_ = 0;  // events seen so far
};

}  // namespace eventsub
