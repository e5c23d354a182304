// The auxiliary commands' logger: one levelled logger per process, set up
// once from the program's command line, and five one-line calls, one per
// level, that take a message id followed by alternating keys and values.
//
//   xl::InitLogWtr(u.n, u.debug, 1, u.l, u.q);       // after the options are parsed
//   xl::Lgi("copiedBytes", "cnt", n, "file", name);  // "Copied 87 bytes to file out.log"
//
// The id is looked up in the program's catalogs (registered by
// service::Start) with the pairs as its named placeholders ({{ .cnt }});
// an id that no catalog has is written as itself. A last key without a value
// is dropped; a key given twice keeps its later value. Every record names
// the file and line of the Lgi..Lgd call ("_sourceFile_", "_lineNumber_")
// and has its parameter texts' URI passwords masked.
//
// Filters: Lgi is dropped while quiet is on, Lgd while debug is off; what
// passes still goes through the logger's own switch and level
// (KIV_LOG_ENABLE, KIV_LOG_LEVEL; debug sets the level to debug). Lgf only
// logs: the caller ends the program itself.
//
// Before InitLogWtr the calls write to standard error, through a logger
// named after the executable. InitLogWtr runs during start-up, before other
// threads log; afterwards the calls may come from any thread, and records
// never interleave within a line.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/logging/logging.h"

namespace xl {

// Sets the logger up (tests may call it again for a fresh set-up):
// `component` becomes the source of every record; `debug` lets Lgd pass and
// sets the level to debug; `debugLevel` is kept for the callers; `quiet`
// drops Lgi. Records go to standard output for the log file "stdout"
// (exactly), to standard error for "", and are appended to any other named
// file, which is created (mode 0644 before the umask) when missing. A file
// that cannot be opened leaves the logger without a stream: each record then
// fails, and the failure ("Handler error: open <file>: <reason>") is written
// to standard error. The records are rendered by the log formatter named by
// KIV_LOG_FORMAT ("file" when unset or unknown).
void InitLogWtr(std::string_view component, bool debug, unsigned debugLevel, std::string_view logFile,
                bool quiet);

// The state InitLogWtr stored.
std::string Component();
bool Debug();
unsigned DebugLevel();
bool Quiet();
// The process's logger and the stream its records go to.
std::shared_ptr<logging::Logger> Lgr();
std::shared_ptr<logging::Writer> LgrWtr();

namespace detail {
bool quiet();
bool debug();
// The common body of the five calls: masks the parameter texts and hands
// the record to the logger at `level`.
void lgm(logging::Level level, const logging::Msg& id, logging::P params);
}  // namespace detail

// Information record; dropped while quiet is on.
template <typename... A>
void Lgi(logging::Msg id, const A&... kv) {
  if (!detail::quiet()) detail::lgm(logging::Level::info, id, logging::Pairs(kv...));
}

// Warning record.
template <typename... A>
void Lgw(logging::Msg id, const A&... kv) {
  detail::lgm(logging::Level::warn, id, logging::Pairs(kv...));
}

// Error record.
template <typename... A>
void Lge(logging::Msg id, const A&... kv) {
  detail::lgm(logging::Level::error, id, logging::Pairs(kv...));
}

// Fatal record; only logs, the caller ends the program.
template <typename... A>
void Lgf(logging::Msg id, const A&... kv) {
  detail::lgm(logging::Level::fatal, id, logging::Pairs(kv...));
}

// Debug record; dropped while debug is off.
template <typename... A>
void Lgd(logging::Msg id, const A&... kv) {
  if (detail::debug()) detail::lgm(logging::Level::debug, id, logging::Pairs(kv...));
}

}  // namespace xl
