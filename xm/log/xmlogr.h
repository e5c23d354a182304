// The agent's logger front end. Every record of the agent goes through
// lgi (information, filtered by a loquacity from 1 to 9), lgw (warning), lge
// (error) and lgd (debug, only while debug logging is on). They count every
// call, keep the console's log buffer within its record limit and hand the
// message id with its named parameters to the agent's own logger, which
// translates it through the catalogs and writes it to standard error or the
// log file.
//
//   lgi(3, "taskQuiesced", "tid", t.taskNum, "name", t.TaskName);
//
// Parameters are alternating names and values; a name without a value is
// dropped, a later pair with the same name replaces the earlier one. The
// calling place recorded with each record is the caller of lgi/lgw/lge/lgd.
// A suppressed record costs a counter increment and nothing else.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/logging/logging.h"
#include "xm/options/xmoptions.h"

namespace xm {

// The console's in-memory log buffer: the formatted records, newest last.
// Appends, trims and reads take its own lock.
class UiLogBuffer {
 public:
  void append(std::string_view text);
  std::string contents() const;
  std::size_t size() const;
  // Counts `lines` more held records; when more than `limit` are held and
  // the buffer has more than 10 bytes, drops the older half of its bytes and
  // recounts the records as the line ends kept.
  void account(std::int64_t lines, std::int64_t limit);
  // Empties the buffer and its counts (tests).
  void reset();

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

// The front end's process-wide state; counters never reset.
extern UiLogBuffer LgrUiBuf;
extern std::atomic<std::int64_t> Loq;  // current loquacity limit
extern std::atomic<bool> Debug;        // debug logging on
extern std::atomic<bool> LgrToUi;      // LgrUiBuf is kept
extern std::atomic<std::int64_t> LgCalls, LgCallsInfo, LgCallsInfoDel, LgCallsWarn, LgCallsError,
    LgCallsDebug, LgCallsDebugDel, LgRecs, LgBufRecs, LgBufBytes;

// Sets the front end up once at start-up: builds the agent's logger under the
// program name, writing through the log formatter named by KIV_LOG_FORMAT
// ("file" by default) to `logFile` (appended to; created empty when it cannot
// be opened) or, without a name, to standard error; with `toUi` a second
// handler renders the same records into LgrUiBuf. Logs logStarted (or
// logStartedDebugEnabled). Returns &LgrUiBuf with `toUi`, else nullptr.
UiLogBuffer* InitLogWtr(std::string_view component, bool debug, std::string_view pgmName,
                        std::string_view version, std::string_view verDate, std::string_view logFile,
                        bool toUi);

// The log file opened for appending, or created empty when it cannot be:
// its descriptor, or -1 with errno set.
int openLogFile(const std::string& name);

// Switches debug logging on or off while the agent runs (the console's
// debug command): the loquacity limit becomes 9 (on) or -loquacity (off),
// the logger's level debug or info, and LOG_LEVEL for the task processes
// started afterwards "debug" or the empty text; logs setDebugEnabled or
// setDebugDisabled.
void setLogWtr(bool on);

// The LOG_LEVEL value that task processes get since the last setLogWtr, or
// nullopt before any (they then inherit the agent's own). The environment
// of the agent itself is not changed once threads run, so the task-run
// environment applies this value.
std::optional<std::string> taskLogLevel();

// The agent's logger (a standard-error logger until InitLogWtr runs).
std::shared_ptr<logging::Logger> agentLogger();

// The common back end: level letter "D", "I", "W", "E" or "F".
void lgm(logging::Msg id, char level, const logging::P& params);

namespace lgdetail {
template <typename... A>
logging::P params(const A&... kv) {
  return logging::Pairs(kv...);
}
// Throws std::logic_error("Invalid loquacity on msgid: <id>").
[[noreturn]] void badLoquacity(std::string_view id);
}  // namespace lgdetail

// True when an information record of this loquacity is written now, for
// callers whose parameters cost more than the suppressed call.
inline bool infoShown(std::int64_t loquacity) {
  return !u.quiet && loquacity <= Loq.load(std::memory_order_relaxed);
}

// Information record at loquacity 1 (most important) to 9 (most detailed).
// A loquacity outside 1..9 is a programming fault: std::logic_error.
template <typename... A>
void lgi(std::int64_t loquacity, logging::Msg id, const A&... kv) {
  LgCalls.fetch_add(1, std::memory_order_relaxed);
  if (u.quiet) return;
  if (loquacity < 1 || loquacity > 9) lgdetail::badLoquacity(id.text);
  if (loquacity > Loq.load(std::memory_order_relaxed)) {
    LgCallsInfoDel.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  LgCallsInfo.fetch_add(1, std::memory_order_relaxed);
  lgm(id, 'I', lgdetail::params(kv...));
}

// Warning record, whatever -quiet and the loquacity.
template <typename... A>
void lgw(logging::Msg id, const A&... kv) {
  LgCalls.fetch_add(1, std::memory_order_relaxed);
  LgCallsWarn.fetch_add(1, std::memory_order_relaxed);
  lgm(id, 'W', lgdetail::params(kv...));
}

// Error record, whatever -quiet and the loquacity; the caller decides whether
// to end the process.
template <typename... A>
void lge(logging::Msg id, const A&... kv) {
  LgCalls.fetch_add(1, std::memory_order_relaxed);
  LgCallsError.fetch_add(1, std::memory_order_relaxed);
  lgm(id, 'E', lgdetail::params(kv...));
}

// Debug record, only while debug logging is on.
template <typename... A>
void lgd(logging::Msg id, const A&... kv) {
  LgCalls.fetch_add(1, std::memory_order_relaxed);
  if (!Debug.load(std::memory_order_relaxed)) {
    LgCallsDebugDel.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  LgCallsDebug.fetch_add(1, std::memory_order_relaxed);
  lgm(id, 'D', lgdetail::params(kv...));
}

// A debug record whose parameters `make` returns (lgdetail::params of
// them), made only when the record is written: for parameters that cost
// more than the suppressed call. Counted as lgd counts.
template <typename Make>
void lgdWith(logging::Msg id, const Make& make) {
  LgCalls.fetch_add(1, std::memory_order_relaxed);
  if (!Debug.load(std::memory_order_relaxed)) {
    LgCallsDebugDel.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  LgCallsDebug.fetch_add(1, std::memory_order_relaxed);
  lgm(id, 'D', make());
}

}  // namespace xm
