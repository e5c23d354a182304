#include "oa/cli/oarepl.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <any>
#include <cerrno>

#include "common/core/uniquefd.h"
#include "oa/api/oaapi.h"
#include "oa/api/oaload.h"
#include "oa/oap/scanner.h"
#include "xl/xllogr.h"

namespace oa::cli {

namespace {

void prompt(std::FILE* out, const char* text) {
  std::fputs(text, out);
  std::fflush(out);
}

// One line with its line feed. Bytes that end without one still make a
// line, so the last line of piped input runs; only an end before any byte
// is the end of input.
core::Result<std::string> readLine(core::BufReader& in) {
  std::string line;
  for (;;) {
    const int ch = in.ReadByte();
    if (ch < 0) {
      if (in.Failure()) return in.Failure();
      if (line.empty()) return core::Error::New("EOF");
      return line;
    }
    line += static_cast<char>(ch);
    if (ch == '\n') return line;
  }
}

// True for a syntax error the parser met at the end of the text: the
// statement goes on in the next line.
bool endsTooEarly(const ApiError& err) {
  if (err.Type != ApiErrorType::kSyntax) return false;
  const auto* cause = std::any_cast<oap::Error>(&err.Cause);
  return cause != nullptr && cause->Pos.Line == -1;
}

// The prompt's input: a descriptor, and the interrupts, which come through
// a signal descriptor while they are blocked. An interrupt ends the read
// with an error and is noted, so the prompt can start over.
class PromptSource final : public core::ByteSource {
 public:
  PromptSource(int fd, int signals) : fd_(fd), signals_(signals) {}

  core::Result<std::size_t> Read(char* buf, std::size_t n) override {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {signals_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return core::OSError("poll", "", errno);
      }
      if ((fds[1].revents & POLLIN) != 0) {
        signalfd_siginfo info;
        (void)!::read(signals_, &info, sizeof info);
        interrupted_ = true;
        return core::Error::New("interrupted");
      }
      if (fds[0].revents == 0) continue;
      const ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return core::OSError("read", "", errno);
    }
  }
  bool Interrupted() const { return interrupted_; }

 private:
  int fd_;
  int signals_;
  bool interrupted_ = false;
};

// The signal mask of this thread with the interrupt blocked while it
// lives; Open() lets it through for a while.
class InterruptBlock {
 public:
  InterruptBlock() {
    sigemptyset(&interrupt_);
    sigaddset(&interrupt_, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &interrupt_, &old_);
    fd_.reset(::signalfd(-1, &interrupt_, SFD_CLOEXEC));
  }
  ~InterruptBlock() {
    fd_.reset();
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  InterruptBlock(const InterruptBlock&) = delete;
  InterruptBlock& operator=(const InterruptBlock&) = delete;

  int Fd() const { return fd_.get(); }
  const sigset_t& Old() const { return old_; }
  const sigset_t& Interrupt() const { return interrupt_; }

 private:
  sigset_t interrupt_;
  sigset_t old_;
  core::UniqueFd fd_;
};

// Lets the interrupt through while a statement runs, as outside the prompt.
class InterruptOpen {
 public:
  explicit InterruptOpen(const InterruptBlock* block) : block_(block) {
    if (block_ != nullptr) ::pthread_sigmask(SIG_SETMASK, &block_->Old(), nullptr);
  }
  ~InterruptOpen() {
    if (block_ != nullptr) ::pthread_sigmask(SIG_BLOCK, &block_->Interrupt(), nullptr);
  }
  InterruptOpen(const InterruptOpen&) = delete;
  InterruptOpen& operator=(const InterruptOpen&) = delete;

 private:
  const InterruptBlock* block_;
};

constexpr int kAbandoned = -1;

// The prompt's loop; with a source of interrupts, one while a statement is
// read abandons it (kAbandoned).
int repl(LState& L, core::BufReader& in, std::FILE* out, const PromptSource* source, const InterruptBlock* block) {
  for (;;) {
    core::Result<std::string> text = loadline(in, L, out);
    if (!text) {
      if (source != nullptr && source->Interrupted()) return kAbandoned;
      std::fflush(out);
      xl::Lge("oaLoadLineError", "error", text.error().text());
      return 1;
    }
    std::optional<ApiError> err;
    {
      const InterruptOpen open(block);
      err = DoString(L, *text);
    }
    // Nothing a statement returns stays for the next one.
    SetTop(L, 0);
    if (err) {
      std::fflush(out);
      xl::Lge("oaLoadLineDoStringError", "error", err->Error());
    }
  }
}

}  // namespace

core::Result<std::string> loadline(core::BufReader& in, LState& L, std::FILE* out) {
  prompt(out, "> ");
  core::Result<std::string> line = readLine(in);
  if (!line) return line;
  // A line that is an expression would compile after "return "; it still
  // runs as typed.
  if (LoadString(L, "return " + *line)) return line;
  return multiline(std::move(*line), in, L, out);
}

core::Result<std::string> multiline(std::string text, core::BufReader& in, LState& L, std::FILE* out) {
  for (;;) {
    ApiResult<LProc*> loaded = LoadString(L, text);
    if (loaded || !endsTooEarly(*loaded.Err)) return text;
    prompt(out, ">> ");
    core::Result<std::string> line = readLine(in);
    if (!line) return line;
    // The first line keeps its line feed; the lines keep their numbers.
    if (text.empty() || text.back() != '\n') text += '\n';
    text += *line;
  }
}

int doREPL(LState& L, core::BufReader& in, std::FILE* out) { return repl(L, in, out, nullptr, nullptr); }

int runPrompt(LState& L, int fd, std::FILE* out) {
  const InterruptBlock block;
  if (block.Fd() < 0) {
    core::FdSource in(fd);
    core::BufReader reader(in, 4096);
    return repl(L, reader, out, nullptr, nullptr);
  }
  for (;;) {
    // A fresh reader each time: the interrupted one had nothing buffered
    // (it reads only when empty), so no input is lost.
    PromptSource source(fd, block.Fd());
    core::BufReader reader(source, 4096);
    const int status = repl(L, reader, out, &source, &block);
    if (status != kAbandoned) return status;
    std::fputs("\n", out);
  }
}

}  // namespace oa::cli
