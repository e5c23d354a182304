/*
 * Carries a log record from the lgi family to its outputs and holds the switches that decide what
 * is shown. lgm counts the lines of a record, charges them to the console buffer when LgrToUi is
 * set, and then passes the record to the logger in lgr. InitLogWtr builds that logger and swaps it
 * in under lgrMu; before that, agentLogger makes one on demand. The counters and switches are
 * atomics, while the buffer's text is guarded by its own mutex.
 */
#include "xm/log/xmlogr.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "common/sysutil/hostname.h"
#include "xm/options/xmversion.h"

namespace xm {

UiLogBuffer LgrUiBuf;
std::atomic<std::int64_t> Loq{6};
std::atomic<bool> Debug{false};
std::atomic<bool> LgrToUi{false};
std::atomic<std::int64_t> LgCalls{0}, LgCallsInfo{0}, LgCallsInfoDel{0}, LgCallsWarn{0}, LgCallsError{0},
    LgCallsDebug{0}, LgCallsDebugDel{0}, LgRecs{0}, LgBufRecs{0}, LgBufBytes{0};

namespace {

std::mutex lgrMu;
std::shared_ptr<logging::Logger> lgr;  // guarded by lgrMu

// Kept for later records (the console's debug switch and pages).
struct FrontEnd {
  std::string component, pgm, ver, verDate;
};
// Filled by InitLogWtr without a lock and read by setLogWtr, so set-up has to come before the
// first debug switch.
FrontEnd frontEnd;

// Writes each record into the console's log buffer.
class UiWriter final : public logging::Writer {
 public:
  explicit UiWriter(UiLogBuffer& buf) : buf_(buf) {}
  core::Result<void> Write(std::string_view text) override {
    buf_.append(text);
    return core::Ok();
  }

 private:
  UiLogBuffer& buf_;
};

std::int64_t lineEnds(std::string_view s) { return std::count(s.begin(), s.end(), '\n'); }

// 'I' has no case of its own: it takes the default along with unknown letters, so an odd letter
// still gives an information record.
logging::Level levelOf(char letter) {
  switch (letter) {
    case 'D': return logging::Level::debug;
    case 'E': return logging::Level::error;
    case 'F': return logging::Level::fatal;
    case 'W': return logging::Level::warn;
    default: return logging::Level::info;
  }
}

}  // namespace

int openLogFile(const std::string& name) {
  // Without O_CREAT or O_TRUNC the first try needs an existing file and keeps its text.
  int fd = ::open(name.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd >= 0) return fd;
  return ::open(name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

void UiLogBuffer::append(std::string_view text) {
  std::lock_guard<std::mutex> lk(mu_);
  buf_.append(text);
}

std::string UiLogBuffer::contents() const {
  std::lock_guard<std::mutex> lk(mu_);
  return buf_;
}

std::size_t UiLogBuffer::size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return buf_.size();
}

// lgm calls this before the new record is formatted and appended, so the byte count and the
// halving cover the older text alone. With a limit of 3 and three held records of 26 bytes, the
// fourth makes recs 4: LgBufBytes becomes 78, 39 bytes are erased, and the record count becomes
// the 2 line ends left.
void UiLogBuffer::account(std::int64_t lines, std::int64_t limit) {
  std::lock_guard<std::mutex> lk(mu_);
  std::int64_t recs = LgBufRecs.fetch_add(lines, std::memory_order_relaxed) + lines;
  LgBufBytes.store(static_cast<std::int64_t>(buf_.size()), std::memory_order_relaxed);
  if (recs > limit && buf_.size() > 10) {
    // The cut is by bytes, so the kept text can start in the middle of a record.
    buf_.erase(0, buf_.size() / 2);
    LgBufRecs.store(lineEnds(buf_), std::memory_order_relaxed);
  }
}

void UiLogBuffer::reset() {
  std::lock_guard<std::mutex> lk(mu_);
  buf_.clear();
  LgBufRecs.store(0);
  LgBufBytes.store(0);
}

std::shared_ptr<logging::Logger> agentLogger() {
  std::lock_guard<std::mutex> lk(lgrMu);
  // Records logged before InitLogWtr need a logger too. Callers get their own shared pointer,
  // which keeps a logger alive while InitLogWtr replaces it.
  if (!lgr) lgr = logging::New(u.name);
  return lgr;
}

UiLogBuffer* InitLogWtr(std::string_view component, bool debug, std::string_view pgmName,
                        std::string_view version, std::string_view verDate, std::string_view logFile,
                        bool toUi) {
  frontEnd = FrontEnd{std::string(component), std::string(pgmName), std::string(version), std::string(verDate)};
  Debug.store(debug);
  // Set before the start record below, which lgi tests against this limit: without debug, a
  // loquacity of 2 drops it.
  Loq.store(debug ? 9 : u.loquacity);

  auto logger = logging::New(std::string(pgmName));
  const char* fmtName = std::getenv("KIV_LOG_FORMAT");
  const auto* formatter = logging::LogFormatterNamed(fmtName ? fmtName : "");
  std::shared_ptr<logging::Writer> out;
  // An empty name and a failed open both give -1, which sends the records to standard error
  // instead of stopping the start-up.
  int fd = logFile.empty() ? -1 : openLogFile(std::string(logFile));
  if (fd >= 0) out = std::make_shared<logging::FdWriter>(fd, true);
  else out = std::make_shared<logging::FdWriter>(STDERR_FILENO);
  std::vector<std::shared_ptr<logging::Handler>> handlers{
      std::make_shared<logging::WriterHandler>(out, formatter)};
  // Has to agree with the handler list: the flag makes lgm count records for the buffer, the extra
  // handler puts their text there.
  LgrToUi.store(toUi);
  if (toUi)
    handlers.push_back(std::make_shared<logging::WriterHandler>(std::make_shared<UiWriter>(LgrUiBuf), formatter));
  logger->SetHandlers(std::move(handlers));
  if (debug) logger->SetLevel(logging::Level::debug);
  {
    // The lock ends before the lgi calls below, because agentLogger takes the same non-recursive
    // mutex.
    std::lock_guard<std::mutex> lk(lgrMu);
    lgr = logger;
  }

  if (debug)
    lgi(3, "logStartedDebugEnabled", "pgm", pgmName, "ver", version, "verdate", verDate, "servtype", u.servtype);
  else
    lgi(3, "logStarted", "pgm", kProgramName, "name", pgmName, "ver", version, "verdate", verDate, "host",
        sysutil::Hostname());
  return toUi ? &LgrUiBuf : nullptr;
}

namespace {
// The LOG_LEVEL of the task processes: none before any setLogWtr, then
// "debug" or "". Read by every run, so a flag rather than a text under a
// lock.
enum TaskLogLevel : int { kTaskLevelUnset, kTaskLevelNone, kTaskLevelDebug };
std::atomic<int> taskLogLevelValue{kTaskLevelUnset};
}  // namespace

void setLogWtr(bool on) {
  Debug.store(on);
  u.debug.store(on);
  // Limit and level change before the notice is logged, so the switch-off notice is itself subject
  // to u.loquacity.
  Loq.store(on ? 9 : u.loquacity);
  agentLogger()->SetLevel(on ? logging::Level::debug : logging::Level::info);
  taskLogLevelValue.store(on ? kTaskLevelDebug : kTaskLevelNone, std::memory_order_release);
  if (on)
    lgi(3, "setDebugEnabled", "pgm", frontEnd.pgm, "ver", frontEnd.ver, "verdate", frontEnd.verDate);
  else
    lgi(3, "setDebugDisabled", "pgm", frontEnd.pgm, "ver", frontEnd.ver, "verdate", frontEnd.verDate);
}

std::optional<std::string> taskLogLevel() {
  switch (taskLogLevelValue.load(std::memory_order_acquire)) {
    case kTaskLevelDebug: return std::string("debug");
    case kTaskLevelNone: return std::string();
    default: return std::nullopt;
  }
}

void lgm(logging::Msg id, char level, const logging::P& params) {
  // One line for the record itself plus the line ends inside its values: an error value of two
  // lines makes the record count as 2.
  std::int64_t lines = 1;
  for (const auto& [name, value] : params) lines += lineEnds(value.text());
  LgRecs.fetch_add(lines, std::memory_order_relaxed);
  if (LgrToUi.load(std::memory_order_relaxed)) LgrUiBuf.account(lines, u.maxuilog);
  agentLogger()->Log(levelOf(level), id, params);
}

namespace lgdetail {
void badLoquacity(std::string_view id) {
  throw std::logic_error("Invalid loquacity on msgid: " + std::string(id));
}
}  // namespace lgdetail

}  // namespace xm
