// Publisher options of one task, parsed from its publisher arguments. Shared
// by the agent (held in each task record, never persisted) and the sweeper
// (parsed afresh from the arguments a spooled payload recorded).
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/core/result.h"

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

// The payload type of an exchange in the publisher's exchange table
// (common/event/exchanges.h), the one the publisher command uses. Nothing
// for any other exchange.
std::optional<std::string_view> ExchangePayloadType(std::string_view exchange);

// Publisher arguments read into options, with what the exchange table said.
struct PubArgs {
  TPubParm parm;
  // -type names another type than the exchange's row: that row's type
  // (parm.PayloadType keeps the -type value).
  std::string tableType;
  // -exchange without -type names an exchange the table lacks; the payload
  // type stays empty.
  bool unknownExchange = false;
};

// Parses publisher arguments: the words of `args` split at runs of white
// space (no quoting). The options are those of the publisher command and of
// the agent's own publishers, each with one or two dashes and a value as the
// next word or after "=":
//   -exchange E, -type T, -fname F, -url U   texts
//   -file, -amqp, -oauth, -events            switches
//   -http                                    a switch; a following word that
//                                            is no option is its URL
//   -insecure, -verbose, -version, -debug    accepted, without effect here
// Parsing stops at the first word that is no option; the rest is ignored.
// Then -url (or a URL after -http) turns Http on, -fname File, -exchange
// Amqp; without -type the payload type is the exchange's row. On success
// parm.Parsed is set.
//
// Errors are the option parser's ("flag provided but not defined: -bogus",
// "flag needs an argument: -type", "flag: help requested" for -h and -help);
// the error line is also written to `errOut` when given, except for -h and
// -help.
core::Result<PubArgs> ParsePubArgs(std::string_view args, std::ostream* errOut = nullptr);

}  // namespace xp
