#include "eventpub/pipeline.h"

#include <memory>
#include <optional>
#include <vector>

#include "common/event/parse/parse.h"
#include "eventpub/eventtypes.h"

namespace eventpub {

namespace {

core::Error failure(std::string text, const core::Error& cause) { return core::Error::Wrap(std::move(text), cause); }

// An application payload whose body is no object has no JSON form: no
// publisher could send it, and a writer would print an error text in its
// place and count it as written.
core::Result<void> writable(const event::ZOLEvent& e) {
  const auto* app = dynamic_cast<const event::ApplicationPayload*>(e.Payload.get());
  if (app == nullptr || app->Body.is_object()) return core::Ok();
  auto text = app->MarshalJSON();
  if (!text) return text.error();
  return core::Ok();
}

// The readers of a value read into a tree and of a checked text: the same
// results, the text read without building the tree first.
core::Result<event::ZOLEvent> eventOf(const nlohmann::json& value) { return event::parse::EventFromValue(value); }
core::Result<event::ZOLEvent> eventOf(std::string_view checked) { return event::parse::EventFromChecked(checked); }
core::Result<event::PayloadPtr> payloadOf(std::string_view type, const nlohmann::json& value) {
  return event::parse::PayloadFromValue(type, value);
}
core::Result<event::PayloadPtr> payloadOf(std::string_view type, std::string_view checked) {
  return event::parse::PayloadFromChecked(type, checked);
}

template <typename Value>
core::Result<event::ZOLEvent> envelopeOf(const Value& value, const char* prefix) {
  auto e = eventOf(value);
  if (!e) return failure(prefix + e.error().text(), e.error());
  // Consumers drop an envelope without its id, time stamp or type.
  if (auto valid = e->Validate(); !valid) return failure(prefix + valid.error().text(), valid.error());
  if (auto w = writable(*e); !w) return failure(prefix + w.error().text(), w.error());
  return e;
}

core::Result<event::ZOLEvent> wrap(event::PayloadPtr payload, const char* prefix) {
  auto e = event::NewEvent(std::move(payload));
  if (!e) return failure(prefix + e.error().text(), e.error());
  if (auto w = writable(*e); !w) return failure(prefix + w.error().text(), w.error());
  return e;
}

template <typename Value>
core::Result<event::ZOLEvent> commandEvent(const Value& value, const Options& o) {
  if (o.events) return envelopeOf(value, "parseEventFailed: ");
  auto mediaType = PayloadMediaType(o.payloadType);
  if (!mediaType) return core::Error::New("unknownPayloadType: " + o.payloadType);
  auto p = payloadOf(*mediaType, value);
  if (!p) return failure("parseFailed: [" + o.payloadType + "] " + p.error().text(), p.error());
  return wrap(std::move(*p), "newEventFailed: ");
}

template <typename Value>
core::Result<event::ZOLEvent> inProcessEvent(const Value& value, const Options& o) {
  if (o.events) return envelopeOf(value, "parse event failed: ");
  auto p = payloadOf(o.payloadType, value);
  if (!p) return failure("parse payload failed: " + p.error().text(), p.error());
  return wrap(std::move(*p), "new event failed: ");
}

template <typename Value>
core::Result<event::ZOLEvent> makeEvent(const Value& value, const Options& options) {
  return options.form == Form::kCommand ? commandEvent(value, options) : inProcessEvent(value, options);
}

// The kind the payload reader is asked for, for the run's payloads; nothing
// when values are envelopes or the type has no row in the table.
std::optional<std::string> payloadKind(const Options& o) {
  if (o.events) return std::nullopt;
  if (o.form == Form::kInProcess) return o.payloadType;
  auto mediaType = PayloadMediaType(o.payloadType);
  if (!mediaType) return std::nullopt;
  return std::string(*mediaType);
}

// The rate limit of the status report.
class StatusTimer {
 public:
  explicit StatusTimer(const std::function<std::chrono::steady_clock::time_point()>& clock) : clock_(clock) {}

  // True when a report is due now: errors grew since the last report, and
  // the last one (if any) was more than the interval ago.
  bool due(std::int64_t total) {
    if (total <= reportedTotal_) return false;
    const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
    if (reported_ && now - last_ <= kStatusInterval) return false;
    reported_ = true;
    last_ = now;
    reportedTotal_ = total;
    return true;
  }

 private:
  const std::function<std::chrono::steady_clock::time_point()>& clock_;
  std::int64_t reportedTotal_ = 0;
  bool reported_ = false;  // last_ holds the time of a report
  std::chrono::steady_clock::time_point last_{};
};

// The envelopes of a run awaiting their outcome, and those that had it,
// ready for reuse: a run allocates as many records as it keeps in flight.
class EnvelopePool {
 public:
  event::ZOLEvent* take() {
    if (free_.empty()) {
      all_.push_back(std::make_unique<event::ZOLEvent>());
      return all_.back().get();
    }
    event::ZOLEvent* e = free_.back();
    free_.pop_back();
    return e;
  }
  void give(event::ZOLEvent* e) { free_.push_back(e); }

 private:
  std::vector<std::unique_ptr<event::ZOLEvent>> all_;
  std::vector<event::ZOLEvent*> free_;
};

}  // namespace

core::Result<event::ZOLEvent> MakeEvent(const nlohmann::json& value, const Options& options) {
  return makeEvent(value, options);
}

Outcome Publish(core::ByteSource& source, event::publisher::Publisher& publisher, const Options& options,
                Observer* observer) {
  Observer quiet;
  Observer& obs = observer ? *observer : quiet;
  const bool command = options.form == Form::kCommand;
  Outcome out;
  EnvelopePool envelopes;
  core::ValueStream values(source, options.limits);
  StatusTimer status(options.clock);
  const std::optional<std::string> kind = payloadKind(options);
  bool stopped = false;  // a publish failed in a form that stops there
  // While the input keeps the run waiting, what is in flight gets its
  // outcome: counts and reports follow the broker's confirms promptly.
  source.SetIdle([&publisher] { (void)publisher.Flush(); });
  struct Unhook {
    core::ByteSource& s;
    ~Unhook() { s.SetIdle(nullptr); }
  } unhook{source};

  // Counts one failure; true when the run stops there.
  auto fail = [&](Stage stage, std::int64_t& counter, const core::Error& err) {
    ++counter;
    out.lastError = err;
    obs.Failed(stage, err);
    if (command) return false;
    out.stoppedBy = err;
    out.stoppedAt = stage;
    return true;
  };

  // One envelope's outcome; the envelope goes back to the pool.
  auto outcome = [&](event::ZOLEvent* sent, const core::Result<void>& r) {
    if (!r) {
      // After a stop, later failures are counted; the first stays the cause.
      if (stopped) {
        ++out.counts.publishErrors;
      } else if (fail(Stage::kPublish, out.counts.publishErrors, r.error())) {
        stopped = true;
      }
    } else {
      ++out.counts.successes;
      out.lastError = core::Error();
      obs.Published(*sent);
    }
    envelopes.give(sent);
  };

  for (;;) {
    if (command) {
      auto next = values.Peek();
      if (!next) {
        // Input that cannot be read to its end is not a complete run.
        fail(Stage::kRead, out.counts.readErrors, next.error());
        break;
      }
      if (*next != core::Lookahead::kValue) break;
      if (status.due(out.counts.totalErrors())) obs.StatusReport(out.counts, out.lastError);
    }
    // Each value is decoded from its text where it stands in the input; a
    // payload already in the exact form its writer writes is taken as it
    // stands, checked, decoded and validated in one pass.
    event::PayloadPtr written;
    auto value = kind ? values.ReadView([&](std::string_view rest) -> std::size_t {
      std::size_t length = 0;
      written = event::parse::WrittenPayload(*kind, rest, &length);
      return written ? length : 0;
    })
                      : values.ReadView();
    // A failure that came in while the input was awaited ends the
    // in-process form before anything more goes out.
    if (stopped) break;
    if (!value) {
      if (value.error().Is(core::ErrEndOfInput())) break;
      if (fail(Stage::kRead, out.counts.readErrors, value.error())) break;
      continue;
    }
    // The outcome may come later (a broker's confirm): the envelope is
    // kept for the observer until then, and its record reused after.
    event::ZOLEvent* sent = nullptr;
    if (written) {
      // Such a payload can always be written: its envelope is the new one
      // wrap() would make, made in a record used before.
      sent = envelopes.take();
      event::Renew(*sent, std::move(written));
    } else {
      auto e = makeEvent(*value, options);
      if (!e) {
        if (fail(Stage::kEvent, out.counts.parseErrors, e.error())) break;
        continue;
      }
      sent = envelopes.take();
      *sent = std::move(*e);
    }
    publisher.PublishAsync(sent, [&outcome, sent](const core::Result<void>& r) { outcome(sent, r); });
    if (stopped) break;
  }
  // Every value sent has its outcome before the run's counts are given.
  (void)publisher.Flush();
  return out;
}

}  // namespace eventpub
