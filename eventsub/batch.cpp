#include "eventsub/batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/core/path.h"
#include "common/core/text.h"
#include "common/logging/logging.h"

namespace eventsub {

namespace {

constexpr std::string_view kStampLayout = "20060102150405";
// How far a final name's stamp may move on when names are taken.
constexpr int kMaxStampSteps = 3600;

// Renames without replacing an existing file; -1 with errno (EEXIST when
// the name is taken).
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: a hard link refuses a taken name too.
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

core::Result<std::string> absolute(const std::string& dir) {
  if (core::IsAbs(dir)) return core::Clean(dir);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return core::OSError("getwd", "", errno);
  return core::Join(std::string(buf), dir);
}

}  // namespace

core::Result<HandlerPtr> NewBatchHandler(batchConfig cfg, formatConfig formatCfg) {
  auto abs = absolute(cfg.baseDir);
  if (!abs) return core::Error::New(core::Sprintf("Invalid base directory [%s]: %s", cfg.baseDir, abs.error().text()));
  struct stat st {};
  if (::stat(abs->c_str(), &st) != 0) {
    core::Error e = core::OSError("stat", *abs, errno);
    return core::Error::New(core::Sprintf("Invalid base directory [%s]: %s", cfg.baseDir, e.text()));
  }
  if (!S_ISDIR(st.st_mode)) return core::Error::New(core::Sprintf("[%s] is not a directory", cfg.baseDir));
  if (cfg.baseName.find('/') != std::string::npos) {
    return core::Error::New(core::Sprintf("basename [%s] must not include directory paths", cfg.baseName));
  }
  if (cfg.timePerBatch > core::Duration::zero() && cfg.timePerBatch < kMinTimePerBatch) {
    return core::Error::New(core::Sprintf("max time per file of [%s] is less than minimum of [%s]",
                                          core::FormatDuration(cfg.timePerBatch),
                                          core::FormatDuration(kMinTimePerBatch)));
  }
  cfg.baseDir = *abs;
  return HandlerPtr(std::make_shared<batchHandler>(std::move(cfg), std::move(formatCfg)));
}

batchHandler::batchHandler(batchConfig cfg, formatConfig formatCfg)
    : batchCfg_(std::move(cfg)), formatCfg_(std::move(formatCfg)) {}

batchHandler::~batchHandler() { stopTimer(); }

std::string batchHandler::tempName(const core::Time& t) const {
  return "tmp_" + batchCfg_.baseName + "_" + t.Format(kStampLayout) + ".tmp";
}

std::string batchHandler::finalName(const core::Time& t) const {
  return batchCfg_.baseName + "_" + t.Format(kStampLayout) + ".json";
}

std::string batchHandler::state() const {
  return core::Sprintf("{file:%s events:%d}", outPath_, n_);
}

core::Result<void> batchHandler::Start() {
  std::lock_guard<std::mutex> lk(lock_);
  auto first = next();
  // A failed start leaves no thread behind.
  if (first && batchCfg_.timePerBatch > core::Duration::zero() && !timer_.joinable()) {
    timerStop_ = false;
    timer_ = std::thread([this] { runTimer(); });
  }
  return first;
}

core::Result<void> batchHandler::Event(std::string_view bytes) {
  std::lock_guard<std::mutex> lk(lock_);
  std::string text = formatCfg_.formatter->FormatRaw(bytes);
  if (!out_) {
    // The last open failed: try again rather than lose every later event.
    auto opened = next();
    if (!opened) return opened;
  }
  auto written = writeOut(n_ > 0 ? formatCfg_.separator + "\n" + text : text);
  if (!written) {
    logging::Default().Error("fileError", written.error().text());
    return written;
  }
  ++n_;
  if (batchCfg_.eventsPerBatch > 0 && n_ >= batchCfg_.eventsPerBatch) (void)next();
  return core::Ok();
}

core::Result<void> batchHandler::Shutdown() {
  stopTimer();
  std::lock_guard<std::mutex> lk(lock_);
  return closeCurrent();
}

core::Result<void> batchHandler::next() {
  auto closed = closeCurrent();
  if (!closed) return closed;
  const std::string path = core::Join(batchCfg_.baseDir, tempName(core::Time::Now()));
  logging::Default().Debug("Creating next batch file", path);
  // Truncated: a file left by a subscriber that was killed in the same
  // second must not show through. Never through a link.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0660);
  if (fd < 0) {
    core::Error e = core::OSError("open", path, errno);
    logging::Default().Error("fileError", e.text());
    return e;
  }
  out_.reset(fd);
  outPath_ = path;
  size_ = 0;
  n_ = 0;
  auto header = writeOut(formatCfg_.header);
  if (!header) {
    // A batch without its header would never read back: drop it.
    logging::Default().Error("fileError", header.error().text());
    out_.reset();
    ::unlink(outPath_.c_str());
    return header;
  }
  batchStartTime_ = Clock::now();
  if (batchCfg_.timePerBatch > core::Duration::zero()) resetTimer();
  return core::Ok();
}

core::Result<void> batchHandler::closeCurrent() {
  if (!out_) return core::Ok();
  logging::Default().Debug("closing", outPath_);
  auto footer = closeFile();
  if (!footer) {
    logging::Default().Error("closeFileError", footer.error().text());
    return footer;
  }
  if (int e = out_.close(); e != 0)
    logging::Default().Error("closeFileError", core::OSError("close", outPath_, e).text());
  core::Time t = core::Time::Now();
  for (int step = 0;; ++step) {
    const std::string final = core::Join(batchCfg_.baseDir, finalName(t));
    if (renameNoReplace(outPath_, final) == 0) return core::Ok();
    const int err = errno;
    if (err != EEXIST || step >= kMaxStampSteps) {
      core::Error e = core::OSError("rename", outPath_ + " " + final, err);
      logging::Default().Error("renameFileError", e.text());
      return e;
    }
    // Another batch closed in this second has the name: keep both.
    t = t.Add(std::chrono::seconds(1));
  }
}

core::Result<void> batchHandler::closeFile() { return writeOut(formatCfg_.footer); }

core::Result<void> batchHandler::writeOut(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(out_.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // Nothing half-written stays: the file goes back to its last whole piece.
      if (::ftruncate(out_.get(), size_) == 0) ::lseek(out_.get(), size_, SEEK_SET);
      return core::OSError("write", outPath_, err);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  size_ += static_cast<std::int64_t>(text.size());
  return core::Ok();
}

void batchHandler::resetTimer() {
  timerStart_ = Clock::now();
  timerRestarted_ = true;
  timerCv_.notify_all();
  logging::Default().Debug("timer enabled", state());
}

void batchHandler::runTimer() {
  std::unique_lock<std::mutex> lk(lock_);
  const auto limit = batchCfg_.timePerBatch;
  while (!timerStop_) {
    timerRestarted_ = false;
    const auto deadline = timerStart_ + limit;
    timerCv_.wait_until(lk, deadline, [this] { return timerStop_ || timerRestarted_; });
    if (timerStop_) break;
    if (timerRestarted_) continue;
    const auto since = Clock::now() - batchStartTime_;
    if (since < limit) {
      timerStart_ = batchStartTime_;
      continue;
    }
    logging::Default().Debug("Time since batch start greater than batch time", core::FormatDuration(since), state());
    if (!next()) {
      // Try again one period on, not at once and for ever.
      batchStartTime_ = Clock::now();
      resetTimer();
    }
  }
}

void batchHandler::stopTimer() {
  {
    std::lock_guard<std::mutex> lk(lock_);
    timerStop_ = true;
  }
  timerCv_.notify_all();
  if (timer_.joinable()) timer_.join();
}

}  // namespace eventsub
