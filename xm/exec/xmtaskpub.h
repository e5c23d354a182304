// In-process publishing: one payload of a task (a run's standard output)
// made into events and published by the agent itself, with the publisher
// options of the task record, without a publisher command. The shared
// publisher workers call it for the shared run types.
//
//   std::int64_t failed = taskPublishEvents(t, output);   // 0 or 1
//
// Every payload gets a publisher set of its own (a file, an HTTP end point,
// the broker, as the options say), built at the start and shut down at the
// end, so no broker connection outlives the payload it served and none is
// shared between threads. The pipeline stops at the first value that
// cannot be read, made into an event or published; the values before it
// stay published and the caller decides what becomes of the payload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/core/bufreader.h"
#include "xm/model/xmtask.h"

namespace xm {

// Publishes the values of `in`: 0 when every value was published and the
// input ended, 1 when the pipeline stopped at an error (options that do not
// parse, a publisher set that cannot be built, a set with no destination,
// a value that cannot be read, made into an event or published; each
// recorded once). Counts PubSuccesses per event and PubErrors per failed
// payload into the task's statistics; an option error also counts
// ErrorCount (parsePubParm).
//
// Takes xmTiMutex (read side) and the task's run-state lock in turn: call
// it holding neither. With `reason`, an empty text there receives the text
// of the failure that stopped the pipeline.
std::int64_t taskPublishEvents(TaskInfo& t, core::ByteSource& in, std::string* reason = nullptr);

// The same over a run's output buffer, read in place.
std::int64_t taskPublishEvents(TaskInfo& t, std::string_view payload, std::string* reason = nullptr);

// A byte source over a text it does not own.
class ViewSource final : public core::ByteSource {
 public:
  explicit ViewSource(std::string_view text) : text_(text) {}
  core::Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  std::string_view text_;
};

}  // namespace xm
