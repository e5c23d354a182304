// zol-event-pub: reads a stream of JSON payloads (or whole events) from
// standard input and publishes each as an event to standard output, an HTTP
// end point and an AMQP exchange. Exit status 0 when every value was
// published (an empty input included) and after -version; 1 when any value
// failed, for arguments left after the options, a missing -type, an
// unrecognised exchange and a publisher that cannot be built; 2 for an
// option error, -h and -help.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/valuestream.h"

namespace eventpub {

// The program's version.
inline constexpr std::string_view kVersion = "1.3.1";

// The settings, set once from the command line.
struct Settings {
  std::string httpURL;      // -http: POST events there
  bool oauth = false;       // -oauth: the end point wants an access token
  bool insecure = false;    // -insecure: no server-certificate checks
  std::string exchange;     // -exchange: publish to this exchange
  bool events = false;      // -events: the values are whole envelopes
  std::string payloadType;  // -type, else the exchange's payload type
  bool verbose = false;     // -verbose: every event also to standard output
  bool debug = false;       // -debug: debug logging
};

// What the command line asks for: settings to run with, or an exit status
// to end with at once (the messages already written).
struct ParsedArgs {
  std::optional<Settings> settings;
  int exitCode = 0;
};

// The option rules: parses `args` (without the program name; `invokedAs` is
// the name shown in "Usage of"), prints the version banner for -version,
// and settles the payload type. Messages go to `out`, the option list and
// option errors to `err`. Changes nothing outside.
ParsedArgs ParseArgs(const std::vector<std::string>& args, const std::string& invokedAs, std::ostream& out,
                     std::ostream& err);

// Applies -insecure to the shared TLS settings and -debug to the default
// logger (single-threaded start-up only).
void ApplySettings(const Settings& s);

// Builds the publisher set, publishes every value of `in` and shuts the set
// down; the exit status. Messages go to `out`, which also carries the
// events of -verbose.
int Run(const Settings& s, core::ByteSource& in, std::ostream& out);

// The whole program over standard input and output.
int Main(int argc, char** argv);

}  // namespace eventpub
