// The publisher set of one run of the publish pipeline: up to three
// publishers in one publisher manager, under the names "console" (standard
// output or a file, one compact envelope per line), "http" (POSTs to an end
// point) and "amqp" (a topic exchange on the broker).
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "common/core/error.h"
#include "common/core/result.h"
#include "common/event/publisher/publisher.h"

namespace eventpub {

// What the set holds. With nothing asked for the set is empty: publishing
// to it succeeds and sends nothing.
struct SetSpec {
  // "console": standard output, or, when a file is given, that file
  // (appended to, created 0644 when missing; a name that cannot be opened,
  // the empty one included, fails the build).
  bool console = false;
  std::optional<std::string> file;
  // "http": the end point's URL (one that does not parse, the empty one
  // included, fails the build). With `oauth` the program's REST client is
  // used, which attaches an access token to https requests when the
  // program has an OAuth client secret; otherwise a plain client (shared
  // TLS settings, 4 s for the connection, 5 s per request, no token).
  std::optional<std::string> httpURL;
  bool oauth = false;
  // "amqp": the exchange on the default broker (none when empty), and the
  // payload type the run publishes there (for the records only).
  std::string exchange;
  std::string payloadType;
};

enum class Sink { kConsole, kHTTP, kAMQP };

// The name a sink has in the set: "console", "http", "amqp".
const char* SinkName(Sink s);

// Why a set could not be built.
enum class Failure {
  kFile,          // the file could not be opened or created
  kHTTPURL,       // the URL is no absolute http or https URL
  kHTTPClient,    // the REST client could not be made
  kBrokerLookup,  // the broker URI could not be found (its lookup's error)
  kNoBroker,      // the lookup gave no URI: "RabbitMQ server not found"
  kAMQP,          // connecting or declaring the exchange failed
};

// Hears the steps of the build, to log them; every method may be left as is.
class SetObserver {
 public:
  virtual ~SetObserver() = default;
  virtual void Loading() {}
  // A sink that was not asked for.
  virtual void Disabled(Sink s) {}
  // An AMQP publisher is asked for; the broker is looked up next.
  virtual void ConfiguringAMQP(const std::string& payloadType, const std::string& exchange) {}
  // The publisher of the sink is made next (for AMQP: the broker was found).
  virtual void Adding(Sink s) {}
  // The build fails with this error; nothing is left open.
  virtual void Failed(Failure f, const core::Error& err) {}
};

// The set and what it owns (the file of the file publisher).
class PublisherSet {
 public:
  ~PublisherSet();
  PublisherSet(const PublisherSet&) = delete;
  PublisherSet& operator=(const PublisherSet&) = delete;

  // The manager, a publisher itself.
  event::publisher::MultiPublisher& publisher() { return *manager_; }

  // Shuts every publisher down (closing the broker connection) and closes
  // the file; the last shutdown error, if any. Later calls do nothing. The
  // destructor does the same when it was not called.
  core::Result<void> Shutdown();

 private:
  friend core::Result<std::unique_ptr<PublisherSet>> BuildPublisherSet(const SetSpec&, SetObserver*, std::ostream*);
  PublisherSet();

  std::shared_ptr<event::publisher::MultiPublisher> manager_;
  std::unique_ptr<std::ostream> file_;
  bool shutDown_ = false;
};

// Builds the set, in the order console, http, amqp. The "console" writer
// writes to `console` (standard output when null), which must outlive the
// set.
core::Result<std::unique_ptr<PublisherSet>> BuildPublisherSet(const SetSpec& spec, SetObserver* observer = nullptr,
                                                              std::ostream* console = nullptr);

// Opens a file for appending, creating it (mode 0644 before the file-mode
// mask) when it does not exist; written unbuffered, so every write reaches
// the file in one piece.
core::Result<std::unique_ptr<std::ostream>> OpenAppendFile(const std::string& name);

}  // namespace eventpub
