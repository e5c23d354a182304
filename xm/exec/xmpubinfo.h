// A task's publisher options (read once per task record into `pubParm`,
// for the agent's own publishers and the spool), and the payload spool: a
// payload that a run could not publish is kept in the spool directory as a
// pair of files, so the sweeper (kiv-event-sweep) can republish it later or
// delete it once it is too old:
//
//   <spoolpath>/<name>/payloads/<task>.T<run>.P<pid>.gob   the state record
//   <spoolpath>/<name>/payloads/<task>.T<run>.P<pid>.json  the payload
//
// (<name> is -name, "zol-ops-agent" when it is empty), one pair for each
// value of the output; the second and later values of a run carry ".V<k>"
// after the pid. The state record
// (xp::TPubInfo) names the run and the task's publisher type, command and
// arguments. The state record is written first and each file is written
// under a temporary name, synced and renamed, so a reader never meets a
// payload without its state record or a file cut short; a pair that cannot
// be written whole is removed again. Directories are made 0750, files 0640.
//
// After a failed publish the executors hand the bytes the publisher did not
// consume to spoolPayload:
//
//   if (publisherFailed) spoolPayload(t, lastCmdOut);   // on the run's thread
//
// Runs of different tasks may spool at once (their names differ).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/core/result.h"
#include "xm/model/xmtask.h"

namespace xm {

// Parses the task's publisherArgs into t.pubParm unless they were parsed
// already (then no error). Without -type the payload type is the
// exchange's; an exchange the table lacks is kept with an empty type, except
// for the commands zol-peek and zol-check, whose exchange becomes zol.metric
// and zol.notification (with the payload type of that exchange).
//
// Records: taskInvalidPublisherOption (error; ErrorCount +1) when the words
// do not parse, the parser's error returned and the options left unparsed,
// so the next call tries again; eventsIncompatibleWithExchange and
// unrecognizedExchange (warnings). The parser's error line also goes to
// standard error (not for -h and -help).
//
// Takes xmTiMutex (read side) and the task's run-state lock in turn: call it
// holding neither.
core::Result<void> parsePubParm(TaskInfo& t);

// The spool directory; "" without -spoolpath.
std::string spoolPayloadDir();

// The base name of a run's pair: "<task>.T<run>.P<pid>".
std::string spoolBaseName(std::string_view taskName, std::int64_t run, std::int64_t pid);

// The name of the k-th pair of one run (counting from 1): the base name,
// then "<base>.V<k>" for the second and later ones.
std::string spoolPairName(std::string_view base, std::size_t k);

// Spools `payload`, the output of the task's current run (run number
// taskNum, collector collectorPid), and returns the payload bytes written.
// Nothing is written without -spoolpath. Otherwise every JSON value of the
// output (white space before, between and after values skipped) that is an
// object reading as a valid payload of the type the task's publisher
// options give is written as a pair of its own, its bytes exactly as they
// stand in the output, the pairs named by spoolPairName in the order of
// the values. A value that does not read is not spooled (the sweeper could
// never publish it): warning saveBuffValueNotSpooled with its place in the
// output and the reason, for the first ten of a run, then one warning
// saveBuffValuesNotSpooled counting the rest. Bad publisher options spool
// nothing (debug record). Once every pair was written the payload is
// emptied; when writing a pair fails that pair is removed, those before it
// stay, the payload is kept and the error returned.
//
// Takes xmTiMutex (read side) and the task's run-state lock in turn: call it
// holding neither.
core::Result<std::int64_t> saveBuff(TaskInfo& t, std::string& payload);

// saveBuff, then the record of its outcome: warning
// taskPayloadBufferSaveFailure with the error, else info
// taskPayloadBufferSaved (loquacity 8, sb = the bytes written, 0 when
// nothing was spooled). Returns what saveBuff returned.
core::Result<std::int64_t> spoolPayload(TaskInfo& t, std::string& payload);

}  // namespace xm
