// Test support of the subscriber and the tracker: the default logger's
// records captured, and a pipe that stands in for standard input.
// Header-only, so the tracker's tests use it too.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging/logging.h"

namespace eventsub::testenv {

// While it lives, the default logger writes only here, at `level` and
// above; "<level> <message>" per record.
class CapturedLog {
 public:
  explicit CapturedLog(logging::Level level = logging::Level::debug)
      : sink_(std::make_shared<Sink>()), saved_(logging::Default().Handlers()),
        savedLevel_(logging::Default().GetLevel()) {
    logging::Default().SetHandlers({sink_});
    logging::Default().SetLevel(level);
  }
  ~CapturedLog() {
    logging::Default().SetHandlers(saved_);
    logging::Default().SetLevel(savedLevel_);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::string text() const {
    std::lock_guard<std::mutex> lk(sink_->mu);
    return sink_->text;
  }
  // Records whose line holds `needle`.
  int count(std::string_view needle) const {
    std::lock_guard<std::mutex> lk(sink_->mu);
    int n = 0;
    for (std::size_t at = sink_->text.find(needle); at != std::string::npos; at = sink_->text.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  struct Sink final : logging::Handler {
    core::Result<void> Log(const event::log::Payload& p) override {
      std::lock_guard<std::mutex> lk(mu);
      text += event::log::ToString(p.Level) + " " + p.Message + "\n";
      return core::Ok();
    }
    std::mutex mu;
    std::string text;
  };
  std::shared_ptr<Sink> sink_;
  std::vector<std::shared_ptr<logging::Handler>> saved_;
  logging::Level savedLevel_;
};

// A pipe: the subscriber reads `in()`, the test writes and closes.
class InputPipe {
 public:
  InputPipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~InputPipe() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  InputPipe(const InputPipe&) = delete;
  InputPipe& operator=(const InputPipe&) = delete;

  int in() const { return fds_[0]; }
  bool Write(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(fds_[1], text.data(), text.size());
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // The end of the input.
  void CloseWrite() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2];
};

}  // namespace eventsub::testenv
