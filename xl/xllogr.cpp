/*
 * Keeps the process's one logger, its stream and its settings, and passes records to it.
 * InitLogWtr builds a logger and stores it in the shared State under stateMu, with the debug and
 * quiet flags in atomics beside it. Information and debug records first meet those flags in the
 * header's templates; lgm then fetches the logger through Lgr, checks its level, masks passwords
 * in the parameters and logs.
 */
#include "xl/xllogr.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "common/core/error.h"
#include "common/rest/mask.h"
#include "common/service/identity.h"

namespace xl {
namespace {

// A stream that could not be opened: every write fails with the open error.
class FailedWriter final : public logging::Writer {
 public:
  explicit FailedWriter(core::Error err) : err_(std::move(err)) {}
  core::Result<void> Write(std::string_view) override { return err_; }

 private:
  core::Error err_;
};

struct State {
  std::string component;
  unsigned debugLevel = 0;
  std::shared_ptr<logging::Logger> lgr;
  std::shared_ptr<logging::Writer> wtr;
};

std::mutex stateMu;
State& state() {  // guarded by stateMu; never freed, so logging works to the end
  static State* const s = new State;
  return *s;
}
std::atomic<bool> debugOn{false};
std::atomic<bool> quietOn{false};

// Never returns null: an open failure becomes a writer that repeats the error on each write, so
// InitLogWtr needs no failure path of its own.
std::shared_ptr<logging::Writer> openStream(std::string_view logFile) {
  if (logFile.empty()) return std::make_shared<logging::FdWriter>(STDERR_FILENO);
  if (logFile == "stdout") return std::make_shared<logging::FdWriter>(STDOUT_FILENO);
  // Append-only, created when missing: an existing log is never emptied.
  std::string name(logFile);
  int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::make_shared<FailedWriter>(core::OSError("open", name, errno));
  return std::make_shared<logging::FdWriter>(fd, true);
}

}  // namespace

void InitLogWtr(std::string_view component, bool debug, unsigned debugLevel, std::string_view logFile,
                bool quiet) {
  auto lgr = logging::New(std::string(component));
  auto wtr = openStream(logFile);
  const char* format = std::getenv("KIV_LOG_FORMAT");
  lgr->SetHandlers({std::make_shared<logging::WriterHandler>(wtr, logging::LogFormatterNamed(format ? format : ""))});
  if (debug) lgr->SetLevel(logging::Level::debug);

  // The logger is complete before the lock is taken, so other threads see either the old logger or
  // the new one, never one without its handler.
  std::lock_guard<std::mutex> lock(stateMu);
  State& s = state();
  s.component = std::string(component);
  s.debugLevel = debugLevel;
  s.lgr = std::move(lgr);
  s.wtr = std::move(wtr);
  debugOn.store(debug);
  quietOn.store(quiet);
}

std::string Component() {
  std::lock_guard<std::mutex> lock(stateMu);
  return state().component;
}

bool Debug() { return debugOn.load(); }
bool Quiet() { return quietOn.load(); }

unsigned DebugLevel() {
  std::lock_guard<std::mutex> lock(stateMu);
  return state().debugLevel;
}

std::shared_ptr<logging::Logger> Lgr() {
  std::lock_guard<std::mutex> lock(stateMu);
  State& s = state();
  // The fallback is stored, so calls made before InitLogWtr share one logger; wtr stays null until
  // InitLogWtr runs.
  if (!s.lgr) s.lgr = logging::New(service::BaseExecutable());
  return s.lgr;
}

std::shared_ptr<logging::Writer> LgrWtr() {
  std::lock_guard<std::mutex> lock(stateMu);
  return state().wtr;
}

namespace detail {

bool quiet() { return quietOn.load(std::memory_order_relaxed); }
bool debug() { return debugOn.load(std::memory_order_relaxed); }

void lgm(logging::Level level, const logging::Msg& id, logging::P params) {
  // This shared_ptr keeps the logger alive even if InitLogWtr replaces it during the call.
  auto lgr = Lgr();
  if (!lgr->IsLogging(level)) return;
  for (auto& [key, value] : params) {
    // Values without a scheme separator skip the masking call, and a value that masking leaves
    // unchanged is not replaced.
    if (value.text().find("://") == std::string::npos) continue;
    std::string masked = rest::MaskURIPasswords(value.text());
    if (masked != value.text()) value = logging::Value(std::move(masked));
  }
  lgr->Log(level, id, params);
}

}  // namespace detail
}  // namespace xl
