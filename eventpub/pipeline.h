// The publish pipeline: from a stream of JSON values to published events.
// Each value is read, made into an event envelope and handed to a publisher
// set, one value at a time; every outcome is counted.
//
//   auto set = eventpub::BuildPublisherSet(spec, &setLog);   // publishers.h
//   core::FdSource in(0);
//   eventpub::Options o{.form = eventpub::Form::kCommand, .payloadType = "metric"};
//   eventpub::Outcome r = eventpub::Publish(in, (*set)->publisher(), o, &log);
//   (void)(*set)->Shutdown();
//   return r.counts.totalErrors() > 0 ? 1 : 0;
//
// Two forms share the steps:
//   - the publisher command's (kCommand): the payload type is looked up in
//     the payload-type table; a value that fails is counted and skipped and
//     the run goes on; a "]" or "}" where a value would begin ends the
//     input; a status report is due when errors have grown (at most one per
//     10 s).
//   - the in-process form of the agent and the sweeper (kInProcess): the
//     payload type goes to the payload parser as it is (short names and
//     media types select their kinds, anything else gives an application
//     payload of that type); the run stops at the first value that fails.
// An event counts as published only when the publisher set reports success
// for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/core/error.h"
#include "common/core/result.h"
#include "common/event/event.h"
#include "common/event/publisher/publisher.h"
#include "common/core/valuestream.h"

namespace eventpub {

enum class Form { kCommand, kInProcess };

struct Options {
  Form form = Form::kCommand;
  // The payload type of every value of the run.
  std::string payloadType;
  // Each value is a whole event envelope, published as it is.
  bool events = false;
  core::StreamLimits limits = {};
  // Times the status reports (tests give their own).
  std::function<std::chrono::steady_clock::time_point()> clock = nullptr;
};

// The run's counters.
struct Counts {
  std::int64_t successes = 0;
  std::int64_t readErrors = 0;
  std::int64_t parseErrors = 0;
  std::int64_t publishErrors = 0;
  std::int64_t totalErrors() const { return readErrors + parseErrors + publishErrors; }
  bool operator==(const Counts&) const = default;
};

// Where a value failed.
enum class Stage { kRead, kEvent, kPublish };

// Hears what the pipeline does, to log it; every method may be left as is.
class Observer {
 public:
  virtual ~Observer() = default;
  // A value failed (already counted).
  virtual void Failed(Stage stage, const core::Error& err) {}
  // An event was published (already counted).
  virtual void Published(const event::ZOLEvent& e) {}
  // The status report of the command form, before the next value is read:
  // the counts, and the error of the value handled just before (no error
  // when that one was published).
  virtual void StatusReport(const Counts& counts, const core::Error& lastError) {}
};

struct Outcome {
  Counts counts;
  // The error of the value handled last; no error when it was published.
  core::Error lastError;
  // The in-process form stopped at this failure (no error otherwise).
  core::Error stoppedBy;
  Stage stoppedAt = Stage::kRead;
};

// The envelope for one value read from the stream. With `events` the value
// is an envelope ("parseEventFailed: %s" / "parse event failed: %s"; an
// envelope that lacks its id, time stamp or type, or has an unknown
// version, fails too, since no consumer would take it). Otherwise a payload
// of the run's type in a new envelope: in the command form the type must
// have a row in the payload-type table ("unknownPayloadType: %s") and a
// payload that does not read is "parseFailed: [<type>] <error>"; in the
// in-process form "parse payload failed: %s". "newEventFailed: %s" / "new
// event failed: %s" when no envelope can be made.
core::Result<event::ZOLEvent> MakeEvent(const nlohmann::json& value, const Options& options);

// The whole pipeline over the source, through `publisher` (usually a publisher
// set). Returns at the end of the input or, in the in-process form, at the
// first failure. A source that cannot be read counts one read error and
// ends the run.
Outcome Publish(core::ByteSource& source, event::publisher::Publisher& publisher, const Options& options,
                Observer* observer = nullptr);

// The least time between two status reports.
inline constexpr std::chrono::seconds kStatusInterval{10};

}  // namespace eventpub
