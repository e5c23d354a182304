/*
 * Builds the publishers a run asks for and registers them by name with one manager, through which
 * the run then publishes. The sinks are set up one after another, and the first failure shuts down
 * what was already added, so a caller gets a complete set or an error. The set owns the file
 * stream that its console publisher writes to, which is why the manager is shut down before the
 * file is closed.
 */
#include "eventpub/publishers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <streambuf>

#include "common/core/uniquefd.h"
#include "common/event/format/format.h"
#include "common/event/publisher/http_publisher.h"
#include "common/event/rabbitmq/rabbitmq.h"
#include "common/rest/rest.h"

namespace eventpub {

namespace {

// An output stream buffer over a descriptor it owns, without a buffer of
// its own: each write goes to the descriptor at once, short writes retried,
// so a failed write shows on the stream (errno kept).
class FdOutBuf final : public std::streambuf {
 public:
  explicit FdOutBuf(int fd) : fd_(fd) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::streamsize done = 0;
    while (done < n) {
      ssize_t w = ::write(fd_.get(), s + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      // A write of zero bytes stops the loop too, which could otherwise spin. The short count
      // returned makes the stream set its badbit.
      if (w <= 0) break;
      done += w;
    }
    return done;
  }
  int_type overflow(int_type c) override {
    // Nothing is buffered, so a call without a character has nothing to do and must not look like
    // a failure.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

 private:
  core::UniqueFd fd_;
};

class FdOutStream final : public std::ostream {
 public:
  // The base is constructed before buf_, so it starts without a buffer and gets one once buf_
  // exists. Setting it also clears the badbit that the null buffer caused.
  explicit FdOutStream(int fd) : std::ostream(nullptr), buf_(fd) { rdbuf(&buf_); }

 private:
  FdOutBuf buf_;
};

// The compact envelope JSON of the "console" writer; lives for the process.
const event::format::EventFormatter& compactJSON() {
  static const event::format::JSONFormat f(false);
  return f;
}

}  // namespace

const char* SinkName(Sink s) {
  switch (s) {
    case Sink::kConsole: return "console";
    case Sink::kHTTP: return "http";
    case Sink::kAMQP: return "amqp";
  }
  return "";
}

core::Result<std::unique_ptr<std::ostream>> OpenAppendFile(const std::string& name) {
  // O_APPEND puts each write at the current end of the file, even when other processes append to
  // it, and O_CLOEXEC keeps the descriptor from programs started later.
  int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return core::OSError("open", name, errno);
  return std::unique_ptr<std::ostream>(new FdOutStream(fd));
}

PublisherSet::PublisherSet() : manager_(event::publisher::NewMultiPublisher()) {}

PublisherSet::~PublisherSet() { (void)Shutdown(); }

core::Result<void> PublisherSet::Shutdown() {
  if (shutDown_) return core::Ok();
  // Set first, so a shutdown that fails is not tried again by the destructor.
  shutDown_ = true;
  auto r = manager_->Shutdown();
  file_.reset();
  return r;
}

core::Result<std::unique_ptr<PublisherSet>> BuildPublisherSet(const SetSpec& spec, SetObserver* observer,
                                                              std::ostream* console) {
  SetObserver quiet;
  SetObserver& obs = observer ? *observer : quiet;
  obs.Loading();
  std::unique_ptr<PublisherSet> set(new PublisherSet());
  // On a failure what was built is released before the error is returned.
  auto failed = [&](Failure f, const core::Error& err) {
    obs.Failed(f, err);
    (void)set->Shutdown();
    return err;
  };

  // A file wins over the console: with both asked for, `console` gets nothing.
  if (spec.file) {
    obs.Adding(Sink::kConsole);
    auto f = OpenAppendFile(*spec.file);
    if (!f) return failed(Failure::kFile, f.error());
    set->file_ = std::move(*f);
    set->manager_->AddPublisher("console", event::publisher::NewWriterPublisher(*set->file_, compactJSON()));
  } else if (spec.console) {
    obs.Adding(Sink::kConsole);
    set->manager_->AddPublisher("console",
                                event::publisher::NewWriterPublisher(console ? *console : std::cout, compactJSON()));
  } else {
    obs.Disabled(Sink::kConsole);
  }

  if (spec.httpURL) {
    obs.Adding(Sink::kHTTP);
    // The URL is judged before any client is made.
    auto p = event::publisher::CustomHTTPPublisher(rest::PlainClient(), *spec.httpURL);
    if (!p) return failed(Failure::kHTTPURL, p.error());
    if (spec.oauth) {
      auto client = rest::HTTPClient();
      if (!client) return failed(Failure::kHTTPClient, client.error());
      p = event::publisher::CustomHTTPPublisher(*client, *spec.httpURL);
      // The URL has already passed above, so a failure here is put down to the client.
      if (!p) return failed(Failure::kHTTPClient, p.error());
    }
    set->manager_->AddPublisher("http", *p);
  } else {
    obs.Disabled(Sink::kHTTP);
  }

  if (!spec.exchange.empty()) {
    obs.ConfiguringAMQP(spec.payloadType, spec.exchange);
    auto uri = event::rabbitmq::DefaultURI();
    if (!uri) return failed(Failure::kBrokerLookup, uri.error());
    // The lookup can succeed and still give no URI, so this is told apart from a failed lookup.
    if (uri->empty()) return failed(Failure::kNoBroker, core::Error::New("RabbitMQ server not found"));
    obs.Adding(Sink::kAMQP);
    auto p = event::publisher::NewAMQP(spec.exchange);
    if (!p) return failed(Failure::kAMQP, p.error());
    set->manager_->AddPublisher("amqp", std::shared_ptr<event::publisher::AMQPPublisher>(std::move(*p)));
  } else {
    obs.Disabled(Sink::kAMQP);
  }
  return set;
}

}  // namespace eventpub
