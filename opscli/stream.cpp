/*
 * Consumes one exchange and passes each message body to a printer until the stream ends, next to
 * the flag, parsing and logging helpers the streaming commands share. Bodies travel from the
 * receiver thread through raw_ to the thread that called Run, and the end text comes through
 * done_. The timer thread ends a stream by shutting the consumer down, which Run then notices on
 * its channels. Open comes before Run, and both Run and the destructor clean up through stop.
 */
#include "opscli/stream.h"

#include "common/event/parse/parse.h"
#include "common/rest/mask.h"
#include "opscli/cmd.h"

namespace opscli {

bool shutdownTimer(core::Duration timeout, const std::function<core::Result<void>()>& shutdown,
                   const core::Chan<std::monostate>& cancel) {
  if (timeout <= core::Duration::zero()) return false;
  logger().Debug("willShutdownAfterTimeout", timeout);
  std::monostate nothing;
  // Closing cancel ends the wait early with another status, so only a wait of full length goes on
  // to the shutdown.
  if (cancel.RecvFor(timeout, nothing) != core::ChanStatus::kTimeout) return false;
  logger().Debug("timeoutShutdown", timeout);
  if (auto r = shutdown(); !r) logger().Debug("shutdownError", r.error().text());
  return true;
}

core::Result<std::unique_ptr<EventStream>> EventStream::Open(StreamSpec spec) {
  // The private constructor rules out std::make_unique here.
  std::unique_ptr<EventStream> s(new EventStream(std::move(spec)));
  auto c = event::consumer::NewAMQP(s->spec_.exchange, "", s->spec_.bindingKey, s->spec_.consumerTag);
  if (!c) return c.error();
  s->consumer_ = std::move(*c);
  return s;
}

EventStream::~EventStream() { stop(); }

// The order matters: the timer is joined first, so it cannot call Shutdown at the same time as
// this thread, and the receiver last, because its loop may need that shutdown to end. After Run
// this executes again from the destructor, where joinable() skips the threads already joined.
void EventStream::stop() {
  cancel_.Close();
  if (timer_.joinable()) timer_.join();
  if (consumer_) {
    // Also ends a receive loop still waiting to hand a body over.
    if (auto r = consumer_->Shutdown(); !r) logger().Error("shutdownFailed", r.error().text());
  }
  if (receiver_.joinable()) receiver_.join();
}

core::Result<void> EventStream::Run(const Printer& print) {
  event::consumer::AMQPConsumer* c = consumer_.get();
  receiver_ = std::thread([this, c] { c->ReceiveRaw(raw_, done_); });
  timer_ = std::thread([this, c] {
    // Marked before the shutdown, so the end it causes counts as the
    // time-out's.
    shutdownTimer(spec_.timeout, [this, c] {
      timedOut_.store(true);
      return c->Shutdown();
    }, cancel_);
  });
  Println(spec_.listeningID);
  // Each line goes out at once: a stream is watched, or piped, as it runs.
  Out->flush();

  std::string end;
  for (;;) {
    std::optional<std::string> body, finished;
    // raw_ has no buffer, so a slow printer holds the receive loop back.
    core::SelectResult r = core::Select(core::OnRecv(raw_, &body), core::OnRecv(done_, &finished));
    if (r.index == 0 && r.ok) {
      print(*body);
      Out->flush();
      continue;
    }
    if (r.index == 1 && finished) end = *finished;
    break;
  }
  stop();
  // An end text is returned as an error even when the time-out has fired. timedOut_ is final by
  // now, since stop has joined the timer.
  if (!end.empty()) return core::Error::New(end);
  if (!timedOut_.load()) return core::Error::New(translate::T("streamClosed"));
  logger().Debug(spec_.completedID);
  return core::Ok();
}

}  // namespace opscli

namespace opscli {

std::optional<event::ZOLEvent> parseStreamEvent(const std::string& body) {
  auto e = event::parse::Event(body);
  if (!e) {
    logger().Error("invalidEvent", rest::MaskDump(body), e.error().text());
    return std::nullopt;
  }
  return std::move(*e);
}

core::Result<void> parseStreamFlags(core::FlagSet& flags, std::string_view name,
                                    const std::vector<std::string>& args) {
  if (auto r = parseCommandFlags(flags, name, args); !r) return r;
  if (flags.NArg() > 0) return core::Error::New(translate::T2("unknownArgs", ArgList(flags.Args())));
  return core::Ok();
}

void logInvalidPayload(const std::string& text) { logger().Error("invalidPayload", rest::MaskDump(text)); }

std::string prettyEvent(const event::ZOLEvent& e) {
  return event::format::Lookup(event::format::EventFormatters(), "pretty")->Format(e);
}

}  // namespace opscli
