// The state record of a spooled payload: which run could not publish it and
// the publisher arguments it was meant for. The agent writes one beside each
// spooled payload; the sweeper reads it to republish the payload.
//
// Stored as one CBOR map (RFC 8949) whose keys are the field names, so the
// record describes itself and a reader matches fields by name:
//   {"Tid": 9116, "Pid": 20914, "TaskName": "NetworkInterfaceMetrics",
//    "PubType": "amqp", "PubPgm": "zol-event-pub", "PubParm": "-exchange zol.metric"}
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/core/result.h"

namespace xp {

struct TPubInfo {
  std::int64_t Tid = 0;  // run number of the run
  std::int64_t Pid = 0;  // collector process id of the run
  std::string TaskName;  // the task's name
  std::string PubType;   // the task's publisher type ("amqp")
  std::string PubPgm;    // the task's publisher command ("zol-event-pub")
  std::string PubParm;   // the task's publisher arguments, as written

  bool operator==(const TPubInfo&) const = default;
};

// The largest state record a reader takes.
inline constexpr std::size_t kMaxPubInfoBytes = 64 * 1024;

// The record's bytes, fields in the order above.
std::string EncodePubInfo(const TPubInfo& info);

// Reads exactly one record from `bytes`. Fields the record lacks keep their
// zero value and fields of other names are skipped, except that a record
// without PubParm is refused (without it the payload has no destination).
// Errors: "empty state record", "state record larger than 65536 bytes",
// "malformed state record: <reason>" (a cut-off record, trailing bytes,
// nesting deeper than 16 levels, CBOR tags), "state record is not a
// record", "state record field Tid is not an integer" (or "... is not a
// text"), "state record has no PubParm".
core::Result<TPubInfo> DecodePubInfo(std::string_view bytes);

}  // namespace xp
