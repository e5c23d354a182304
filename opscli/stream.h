// The event stream behind alerts, notifications, metrics and logs: a
// private queue bound to one exchange, each message body handed to the
// command's printer on the calling thread, until the time-out, the broker
// or the consume request ends the delivery stream.
//
// Three threads take part: the caller's (which alone parses and prints),
// the consumer's receive loop and the time-out timer. EventStream owns and
// joins the two it starts on every way out of Run and of its destructor.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "common/core/channel.h"
#include "common/core/duration.h"
#include "common/core/options.h"
#include "common/core/result.h"
#include "common/core/text.h"
#include "common/event/consumer/consumer.h"
#include "common/event/event.h"
#include "common/event/format/format.h"
#include "opscli/cmd.h"

namespace opscli {

// What sets one streaming command apart.
struct StreamSpec {
  std::string exchange;
  std::string bindingKey;
  std::string consumerTag;
  std::string listeningID;  // printed once the stream runs
  std::string completedID;  // logged at debug level at a normal end
  core::Duration timeout{0};  // 0 or less: none
};

// Waits `timeout` unless `cancel` is closed first, then calls `shutdown`
// (logging its failure at debug level). Does nothing for a time-out of zero
// or less. Runs as a task of its own; true when it called `shutdown`.
bool shutdownTimer(core::Duration timeout, const std::function<core::Result<void>()>& shutdown,
                   const core::Chan<std::monostate>& cancel);

class EventStream {
 public:
  // Called on the caller's thread with each message body.
  using Printer = std::function<void(const std::string& body)>;

  // Connects the consumer (the errors of consumer::NewAMQP).
  static core::Result<std::unique_ptr<EventStream>> Open(StreamSpec spec);
  // Stops the timer, shuts the consumer down and joins both threads.
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Starts the receive loop and the timer, prints the listening message and
  // hands every body to `print` until the delivery stream ends. Success
  // when the time-out ended it; the consume request's error, or
  // streamClosed when the broker ended it first. Call once.
  core::Result<void> Run(const Printer& print);

 private:
  explicit EventStream(StreamSpec spec) : spec_(std::move(spec)) {}
  // Joins what runs and closes the consumer; logs a failed shutdown.
  void stop();

  StreamSpec spec_;
  std::unique_ptr<event::consumer::AMQPConsumer> consumer_;
  core::Chan<std::string> raw_{0};
  core::Chan<std::string> done_{1};  // room for the one end text, so the loop never waits on it
  core::Chan<std::monostate> cancel_{0};  // closed to stop the timer
  std::atomic<bool> timedOut_{false};     // the timer shut the consumer down
  std::thread receiver_;
  std::thread timer_;
};

// The event in a message body; nullopt after an invalidEvent record at
// error level (secrets in the body masked) when it does not parse.
std::optional<event::ZOLEvent> parseStreamEvent(const std::string& body);

// The entry of the lower-cased `name`, or that of `def` when there is none.
template <typename F>
F* chooseFormatter(const event::format::Registry<F>& registry, std::string_view name, std::string_view def) {
  F* f = event::format::Lookup(registry, core::ToLower(name));
  return f != nullptr ? f : event::format::Lookup(registry, def);
}

// Gives a formatter that can switch colour the global colour default.
template <typename F>
void applyColorDefault(F* formatter) {
  if (auto* c = dynamic_cast<event::format::ColorFormatter*>(formatter)) c->SetColor(event::format::ColorDefault.load());
}

// Parses a stream's options (parseCommandFlags); leftover words are
// refused with unknownArgs.
core::Result<void> parseStreamFlags(core::FlagSet& flags, std::string_view name,
                                    const std::vector<std::string>& args);

// Logs a body (or payload) of the wrong kind at error level, secrets
// masked.
void logInvalidPayload(const std::string& text);

// The whole-event form of --format event.
std::string prettyEvent(const event::ZOLEvent& e);

// Runs the stream of `spec` and prints, each with a line end, what `render`
// makes of the events whose payload is a P (nothing for nullopt). A body
// that is no event, or carries another payload, is logged and skipped; the
// invalidPayload record shows the body, or with `payloadText` the decoded
// payload's text form.
template <typename P>
core::Result<void> streamPayloads(
    StreamSpec spec, const std::function<std::optional<std::string>(const event::ZOLEvent&, const P&)>& render,
    bool payloadText = false) {
  auto stream = EventStream::Open(std::move(spec));
  if (!stream) return stream.error();
  return (*stream)->Run([&](const std::string& body) {
    auto e = parseStreamEvent(body);
    if (!e) return;
    const P* p = dynamic_cast<const P*>(e->Payload.get());
    if (p == nullptr) {
      logInvalidPayload(payloadText && e->Payload ? e->Payload->String() : body);
      return;
    }
    if (auto text = render(*e, *p)) *Out << *text << '\n';
  });
}

}  // namespace opscli
