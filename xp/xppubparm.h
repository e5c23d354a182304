// Publisher options of one task, parsed from its publisher arguments. Shared
// by the agent (held in each task record, never persisted) and the sweeper.
#pragma once

#include <string>

namespace xp {

struct TPubParm {
  std::string Exchange;     // AMQP exchange to publish to
  std::string PayloadType;  // payload type of every value of a payload
  std::string Fname;        // file of the file publisher
  std::string Url;          // URL of the HTTP publisher
  bool Parsed = false;      // the options have been parsed for this record
  bool File = false;        // a file publisher is wanted
  bool Amqp = false;        // an AMQP publisher is wanted
  bool Http = false;        // an HTTP publisher is wanted
  bool Secured = false;     // the HTTP end point needs an OAuth token
  bool Events = false;      // each value is a whole event, published unchanged

  bool operator==(const TPubParm&) const = default;
};

}  // namespace xp
