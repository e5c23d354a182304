#include "oa/lib/oalibio.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/core/bufreader.h"
#include "common/core/error.h"
#include "common/core/process.h"
#include "oa/lib/oainit.h"
#include "oa/lib/oaioscan.h"

namespace oa {

namespace {

constexpr std::string_view kFileMetalist = "FILE*";
constexpr std::size_t kReadBufferBytes = 4096;
constexpr std::size_t kDefaultWriteBuffer = 4096;
// The most one count or "*a" read hands out: past it the read is refused
// rather than taking the memory an endless input would need.
constexpr std::size_t kMaxReadBytes = std::size_t(1) << 30;
constexpr std::string_view kShell = "/bin/sh";
constexpr mode_t kCreatePermission = 0600;

constexpr std::string_view fileSeekOptions[] = {"set", "cur", "end"};
constexpr std::string_view filebufOptions[] = {"no", "full", "line"};
constexpr std::string_view ioOpenOpions[] = {"r", "rb", "w", "wb", "a", "ab", "r+", "rb+", "w+", "wb+", "a+", "ab+"};
constexpr std::string_view ioPopenOptions[] = {"r", "w"};

// The open flags and sides of each pair of open modes (with and without b).
struct openMode {
  int flags;
  bool write;
  bool read;
};
constexpr openMode kOpenModes[] = {
    {O_RDONLY, false, true},
    {O_WRONLY | O_CREAT | O_TRUNC, true, false},
    {O_WRONLY | O_CREAT | O_APPEND, true, false},
    {O_RDWR, true, true},
    {O_RDWR | O_CREAT | O_TRUNC, true, true},
    {O_RDWR | O_CREAT | O_APPEND, true, true},
};

// Writes all of data to fd: the errno value of a failure, or 0; `written`
// counts what went out. SIGPIPE is held back for the write, so a command
// that stopped reading gives a write error instead of ending the
// interpreter.
int writeAll(int fd, std::string_view data, std::size_t& written) {
  written = 0;
  if (fd < 0) return EBADF;
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  int err = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    err = n < 0 ? errno : EIO;
    break;
  }
  if (err == EPIPE && !sigismember(&old, SIGPIPE)) {
    timespec zero{0, 0};
    ::sigtimedwait(&pipeSet, nullptr, &zero);  // this write's SIGPIPE
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

// An open descriptor of a file value. A temporary file's handle is also in
// the state's list of temporary files, which closes it when the state
// closes; a standard stream's descriptor is never closed, only given the
// null device.
class fileHandle final : public TempFile {
 public:
  fileHandle(int fd, std::string path, std::FILE* stream) : fd_(fd), path_(std::move(path)), stream_(stream) {}
  ~fileHandle() override { Close(); }
  fileHandle(const fileHandle&) = delete;
  fileHandle& operator=(const fileHandle&) = delete;

  // The descriptor, or -1 once closed.
  int fd() const { return fd_; }
  // The C stream of a standard stream, else null.
  std::FILE* stream() const { return stream_; }
  const std::string& Name() const override { return path_; }

  void Close() override {
    if (fd_ >= 0 && stream_ == nullptr) ::close(fd_);
    fd_ = -1;
  }

  // The script's close. A standard stream's descriptor gets the null
  // device, so no file opened later takes its number and receives what is
  // written to the stream. A second close fails with "bad file descriptor"
  // without touching the number, which may belong to another file by then.
  core::Result<void> CloseFile() {
    if (fd_ < 0) return core::OSError("close", path_, EBADF);
    const int fd = std::exchange(fd_, -1);
    if (stream_ == nullptr) {
      if (::close(fd) != 0 && errno != EINTR) return core::OSError("close", path_, errno);
      return core::Ok();
    }
    std::fflush(stream_);
    const int null = ::open("/dev/null", (fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (null < 0) return core::OSError("close", path_, errno);
    const int rc = ::dup2(null, fd);
    const int e = errno;
    ::close(null);
    if (rc < 0) return core::OSError("close", path_, e);
    return core::Ok();
  }

 private:
  int fd_;
  std::string path_;
  std::FILE* stream_;
};

// Reads whatever descriptor the value holds now, so a read after close
// fails instead of reading a file that took the number since.
class liveSource final : public core::ByteSource {
 public:
  liveSource(std::function<int()> fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
  core::Result<std::size_t> Read(char* buf, std::size_t n) override {
    const int fd = fd_();
    if (fd < 0) return core::OSError("read", name_, EBADF);
    for (;;) {
      const ssize_t got = ::read(fd, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return core::OSError("read", name_, errno);
    }
  }

 private:
  std::function<int()> fd_;
  std::string name_;
};

// The record behind a file value.
class lFile final : public UserValue {
 public:
  lFile() = default;
  lFile(const lFile&) = delete;
  lFile& operator=(const lFile&) = delete;
  ~lFile() override {
    // Buffered data still reaches the file; a process is waited for, never
    // killed: with its pipes closed it sees end of input, or SIGPIPE when it
    // writes.
    (void)flushWriter();
    if (pp && !waited) {
      pp->CloseStdin();
      pp->CloseStdout();
      (void)pp->Wait();
    }
  }

  std::shared_ptr<fileHandle> fp;  // a file
  std::optional<core::Child> pp;   // a process
  bool writer = false;             // the value has a write side
  // setvbuf's buffer over the write side, or none (unbuffered).
  struct bufWriter {
    std::size_t size;
    std::string data;
  };
  std::unique_ptr<bufWriter> buffered;
  std::unique_ptr<liveSource> source;
  std::unique_ptr<core::BufReader> reader;  // none without a read side
  bool closed = false;
  bool waited = false;  // close has waited for the process

  int Type() const { return fp ? 0 : 1; }
  std::string Name() const { return fp ? "file " + fp->Name() : "process " + std::string(kShell); }

  // Writes through the buffer when there is one.
  core::Result<void> write(std::string_view data) {
    if (!buffered) return writeRaw(data);
    bufWriter& b = *buffered;
    if (b.data.size() + data.size() > b.size) {
      if (auto r = flushWriter(); !r) return r;
      if (data.size() >= b.size) return writeRaw(data);
    }
    b.data.append(data);
    if (b.data.size() == b.size) return flushWriter();
    return core::Ok();
  }

  // Writes out the buffer; what could not be written stays in it.
  core::Result<void> flushWriter() {
    if (!buffered || buffered->data.empty()) return core::Ok();
    std::size_t written = 0;
    auto r = writeRaw(buffered->data, &written);
    buffered->data.erase(0, written);
    return r;
  }

  // Gives back the bytes read ahead: the file position moves back to where
  // the script has read to, and the reader starts empty.
  core::Result<void> AbandonReadBuffer() {
    if (!fp || !reader) return core::Ok();
    const std::size_t n = reader->Buffered();
    if (n > 0 && ::lseek(fp->fd(), -static_cast<off_t>(n), SEEK_CUR) < 0) {
      return core::OSError("seek", fp->Name(), errno);
    }
    reader = std::make_unique<core::BufReader>(*source, kReadBufferBytes);
    return core::Ok();
  }

 private:
  core::Result<void> writeRaw(std::string_view data, std::size_t* done = nullptr) {
    int fd = -1;
    if (fp) {
      fd = fp->fd();
      // What put wrote to the same stream goes first.
      if (fp->stream() != nullptr && fd >= 0) std::fflush(fp->stream());
    } else {
      fd = pp->stdinFd();
    }
    std::size_t written = 0;
    const int e = writeAll(fd, data, written);
    if (done != nullptr) *done = written;
    if (e != 0) return core::OSError("write", fp ? fp->Name() : "pipe", e);
    return core::Ok();
  }
};

lFile* fileOf(const LValue& v) {
  const LUserData* ud = v.As<LUserData>();
  return ud != nullptr ? dynamic_cast<lFile*>(ud->Value.get()) : nullptr;
}

lFile& checkFile(LState& L) {
  lFile* f = fileOf(LValue(CheckUserData(L, 1)));
  if (f == nullptr) ArgError(L, 1, "file expected");
  return *f;
}

void errorIfFileIsClosed(LState& L, const lFile& f) {
  if (f.closed) ArgError(L, 1, "file is closed");
}

int missingSide(LState& L, const lFile& f, std::string_view rest) {
  Push(L, LNil);
  Push(L, NewString(L, f.Name() + std::string(rest)));
  Push(L, LValue::Number(1));
  return 3;
}

int fileIsWrilist(LState& L, const lFile& f) {
  return f.writer ? 0 : missingSide(L, f, " is opened for only reading.");
}

int fileIsReadable(LState& L, const lFile& f) {
  return f.reader ? 0 : missingSide(L, f, " is opened for only writing.");
}

// nil and the error's text, and 1 when asked.
int pushFailure(LState& L, const core::Error& err, bool withOne) {
  Push(L, LNil);
  Push(L, NewString(L, err.text()));
  if (!withOne) return 2;
  Push(L, LValue::Number(1));
  return 3;
}

[[noreturn]] void raise(LState& L, const core::Error& err) { L.RaiseError("%s", err.text()); }

// A data value over the record with the "FILE*" metalist.
LValue wrap(LState& L, std::unique_ptr<lFile> f) {
  const LValue mt = GetTypeMetalist(L, kFileMetalist);
  LUserData* ud = NewUserData(L);
  ud->Value = std::move(f);
  const LValue v(ud);
  L.SetMetalist(v, mt);
  return v;
}

// A file value over an open handle, or over the path opened with the flags
// and permission when there is none.
core::Result<LValue> newFile(LState& L, std::shared_ptr<fileHandle> fp, const std::string& path, int flags,
                             mode_t perm, bool write, bool read) {
  if (!fp) {
    // The system would read the name only up to the NUL.
    if (path.find('\0') != std::string::npos) return core::OSError("open", path, EINVAL);
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, perm);
    if (fd < 0) return core::OSError("open", path, errno);
    fp = std::make_shared<fileHandle>(fd, path, nullptr);
  }
  auto f = std::make_unique<lFile>();
  const fileHandle* h = fp.get();
  f->fp = std::move(fp);
  f->writer = write;
  if (read) {
    f->source = std::make_unique<liveSource>([h] { return h->fd(); }, h->Name());
    f->reader = std::make_unique<core::BufReader>(*f->source, kReadBufferBytes);
  }
  return wrap(L, std::move(f));
}

// A process value: the command run by the shell in this process's group,
// with a pipe to its standard input (write) or from its standard output
// (read); its other streams are the null device.
core::Result<LValue> newProcess(LState& L, std::string_view command, bool write, bool read) {
  if (command.find('\0') != std::string_view::npos) return core::OSError("fork/exec", kShell, EINVAL);
  core::ProcessOptions o;
  o.program = std::string(kShell);
  o.args = {std::string(kShell), "-c", std::string(command)};
  o.newProcessGroup = false;
  o.stdinSpec = write ? core::Stdio::Pipe() : core::Stdio::Null();
  o.stdoutSpec = read ? core::Stdio::Pipe() : core::Stdio::Null();
  o.stderrSpec = core::Stdio::Null();
  auto child = core::Child::Start(o);
  if (!child) return child.error();
  auto f = std::make_unique<lFile>();
  f->pp = std::move(*child);
  f->writer = write;
  if (read) {
    const core::Child* c = &*f->pp;
    f->source = std::make_unique<liveSource>([c] { return c->stdoutFd(); }, "pipe");
    f->reader = std::make_unique<core::BufReader>(*f->source, kReadBufferBytes);
  }
  return wrap(L, std::move(f));
}

// ---- reading ----

std::optional<std::string> readLine(LState& L, lFile& f) {
  ScanResult r = ScanLine(*f.reader);
  if (r.kind == ScanResult::Kind::kEnd) return std::nullopt;
  if (r.kind != ScanResult::Kind::kValue) L.RaiseError("%s", r.text);
  return std::move(r.text);
}

// Up to `limit` bytes (all there are when limit is none); none when the
// input ended before the first byte.
std::optional<std::string> readBytes(LState& L, lFile& f, std::optional<std::size_t> limit) {
  std::string out;
  for (;;) {
    const std::size_t want = std::min<std::size_t>(limit ? *limit - out.size() : 65536, 65536);
    if (want == 0) break;
    if (out.size() >= kMaxReadBytes) {
      L.RaiseError("read of more than %d bytes refused", static_cast<std::int64_t>(kMaxReadBytes));
    }
    const std::size_t old = out.size();
    out.resize(old + want);
    auto got = f.reader->Read(out.data() + old, want);
    if (!got) raise(L, got.error());
    out.resize(old + *got);
    if (*got == 0) break;
  }
  if (out.empty() && limit) return std::nullopt;
  return out;
}

// n bytes for the count at argument k.
std::optional<std::string> readCount(LState& L, lFile& f, std::int64_t n, std::int64_t k) {
  if (n < 0) ArgError(L, k, "count must not be negative");
  if (n == 0) {
    if (f.reader->PeekByte() >= 0) return std::string();
    if (f.reader->Failure()) raise(L, f.reader->Failure());
    return std::nullopt;
  }
  return readBytes(L, f, static_cast<std::size_t>(n));
}

int fileReadAux(LState& L, lFile& f, std::int64_t s) {
  if (const int n = fileIsReadable(L, f)) return n;
  errorIfFileIsClosed(L, f);
  // Data still in a write buffer goes out first, so the read starts after it.
  if (f.fp) {
    if (auto w = f.flushWriter(); !w) raise(L, w.error());
  }
  std::int64_t top = GetTop(L);
  if (top < s) {
    SetTop(L, s - 1);
    Push(L, NewString(L, "*l"));
    top = s;
  }
  int results = 0;
  // Pushes a result; false when it is the nil that ends the read.
  auto give = [&](std::optional<std::string> v) {
    ++results;
    Push(L, v ? NewString(L, *v) : LNil);
    return v.has_value();
  };
  for (std::int64_t k = s; k <= top; ++k) {
    const LValue arg = Get(L, k);
    if (const auto [x, isNum] = arg.assertFloat64(); isNum) {
      if (!give(readCount(L, f, LNumberToInt(x), k))) return results;
      continue;
    }
    const auto [format, isStr] = arg.assertString();
    if (!isStr) continue;
    if (format.empty() || format[0] != '*') ArgError(L, 2, "invalid options:" + std::string(format));
    for (const char c : format.substr(1)) {
      switch (c) {
        case 'a':
          give(readBytes(L, f, std::nullopt));
          break;
        case 'l':
          if (!give(readLine(L, f))) return results;
          break;
        case 'n': {
          const ScanResult r = ScanNumber(*f.reader);
          if (r.kind == ScanResult::Kind::kEnd) {
            give(std::nullopt);
            return results;
          }
          if (r.kind != ScanResult::Kind::kValue) L.RaiseError("%s", r.text);
          ++results;
          Push(L, LValue::Number(r.number));
          break;
        }
        default:
          ArgError(L, 2, "invalid options:" + std::string(1, c));
      }
    }
  }
  return results;
}

// ---- writing, closing, flushing ----

int fileWriteAux(LState& L, lFile& f, std::int64_t s) {
  if (const int n = fileIsWrilist(L, f)) return n;
  errorIfFileIsClosed(L, f);
  // The read-ahead goes back first, so the write lands after the bytes read.
  (void)f.AbandonReadBuffer();
  const std::int64_t top = GetTop(L);
  core::Error failed;
  for (std::int64_t k = s; k <= top; ++k) {
    CheckTypes(L, k, {LValueType::kNumber, LValueType::kString});
    const LValue v = Get(L, k);
    const auto [text, isStr] = v.assertString();
    auto r = isStr ? f.write(text) : f.write(LNumberString(v.num()));
    if (!r) {
      failed = r.error();
      break;
    }
  }
  (void)f.AbandonReadBuffer();
  if (failed) return pushFailure(L, failed, true);
  Push(L, LTrue);
  return 1;
}

int fileCloseAux(LState& L, lFile& f) {
  f.closed = true;
  // A failed flush is raised once the descriptor is released.
  const core::Error flushed = f.flushWriter().error();
  (void)f.AbandonReadBuffer();
  if (f.fp) {
    const core::Error closed = f.fp->CloseFile().error();
    if (flushed) raise(L, flushed);
    if (closed) raise(L, closed);
    Push(L, LTrue);
    return 1;
  }
  if (f.waited) {
    Push(L, LValue::Number(0));
    return 1;
  }
  // Closing the pipe first lets a child that reads its input to the end
  // finish, and one that writes more than the pipe holds end by SIGPIPE.
  f.pp->CloseStdin();
  f.pp->CloseStdout();
  f.waited = true;
  auto status = f.pp->Wait();
  if (flushed) raise(L, flushed);
  if (!status) return pushFailure(L, status.error(), false);
  Push(L, LValue::Number(status->signal == 0 ? status->exitCode : -1));
  return 1;
}

int fileFlushAux(LState& L, lFile& f) {
  if (const int n = fileIsWrilist(L, f)) return n;
  errorIfFileIsClosed(L, f);
  if (auto r = f.flushWriter(); !r) return pushFailure(L, r.error(), false);
  if (f.fp && f.fp->stream() != nullptr && f.fp->fd() >= 0) std::fflush(f.fp->stream());
  Push(L, LTrue);
  return 1;
}

// ---- methods ----

int fileToString(LState& L) {
  const lFile& f = checkFile(L);
  std::string text = f.Type() == 0 ? "file" : "process";
  if (f.closed) text += " (closed)";
  Push(L, NewString(L, text));
  return 1;
}

int fileWrite(LState& L) { return fileWriteAux(L, checkFile(L), 2); }
int fileClose(LState& L) { return fileCloseAux(L, checkFile(L)); }
int fileFlush(LState& L) { return fileFlushAux(L, checkFile(L)); }
int fileRead(LState& L) { return fileReadAux(L, checkFile(L), 2); }

int fileSeek(LState& L) {
  lFile& f = checkFile(L);
  if (!f.fp) {
    Push(L, LNil);
    Push(L, NewString(L, "can not seek a process."));
    return 2;
  }
  // Buffered writes belong where they were written, not at the new position.
  if (auto r = f.flushWriter(); !r) return pushFailure(L, r.error(), false);
  if (auto r = f.AbandonReadBuffer(); !r) return pushFailure(L, r.error(), false);
  const std::int64_t top = GetTop(L);
  const std::int64_t offset = top >= 3 ? CheckInt(L, 3) : 0;
  const int origin = top >= 2 ? CheckOption(L, 2, fileSeekOptions) : 1;
  constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  const off_t pos = ::lseek(f.fp->fd(), static_cast<off_t>(offset), kWhence[origin]);
  if (pos < 0) return pushFailure(L, core::OSError("seek", f.fp->Name(), errno), false);
  Push(L, LValue::Number(static_cast<double>(pos)));
  return 1;
}

int fileSetVBuf(LState& L) {
  lFile& f = checkFile(L);
  if (const int n = fileIsWrilist(L, f)) return n;
  const int mode = CheckOption(L, 2, filebufOptions);
  std::size_t size = kDefaultWriteBuffer;
  if (mode != 0 && !Get(L, 3).IsNil()) {
    const std::int64_t n = CheckInt(L, 3);
    if (n >= 1) size = static_cast<std::size_t>(n);
  }
  // The old buffer's data reaches the file before the switch; if it cannot,
  // the buffering stays as it was.
  if (auto r = f.flushWriter(); !r) return pushFailure(L, r.error(), false);
  if (mode == 0) {
    f.buffered.reset();
  } else {
    f.buffered = std::make_unique<lFile::bufWriter>(lFile::bufWriter{size, {}});
  }
  Push(L, LTrue);
  return 1;
}

// One line of a lines iterator's file; nil at its end.
std::optional<std::string> nextLine(LState& L, lFile& f) {
  if (!f.reader) L.RaiseError("%s", f.Name() + " is opened for only writing.");
  return readLine(L, f);
}

// The file a lines iterator was given as its first argument, or none; any
// other data value is refused.
lFile* iteratorArgument(LState& L) {
  const LValue first = Get(L, 1);
  lFile* f = fileOf(first);
  if (f == nullptr && first.Type() == LValueType::kUserData) L.RaiseError("lines iterator: file expected");
  return f;
}

int fileLinesIter(LState& L) {
  lFile* f = iteratorArgument(L);
  if (f == nullptr) f = fileOf(Get(L, UpvalueIndex(2)));
  if (f == nullptr) L.RaiseError("lines iterator: no file to read");
  const auto line = nextLine(L, *f);
  Push(L, line ? NewString(L, *line) : LNil);
  return 1;
}

int fileLines(LState& L) {
  lFile& f = checkFile(L);
  if (const int n = fileIsReadable(L, f)) return n;
  Push(L, LValue(NewClosure(L, fileLinesIter, {Get(L, UpvalueIndex(1)), Get(L, 1)})));
  return 1;
}

// ---- module i ----

LOAList* defaultFiles(LState& L) { return Get(L, UpvalueIndex(1)).As<LOAList>(); }

lFile& defaultFile(LState& L, std::int64_t slot) {
  lFile* f = fileOf(defaultFiles(L)->RawGetInt(slot));
  if (f == nullptr) L.RaiseError("no default file");
  return *f;
}
lFile& fileDefOut(LState& L) { return defaultFile(L, 1); }
lFile& fileDefIn(LState& L) { return defaultFile(L, 2); }

int ioOpenFile(LState& L) {
  const std::string name(CheckString(L, 1));
  const int mode = GetTop(L) == 1 ? 0 : CheckOption(L, 2, ioOpenOpions);
  const openMode& m = kOpenModes[mode / 2];
  auto v = newFile(L, nullptr, name, m.flags, kCreatePermission, m.write, m.read);
  if (!v) return pushFailure(L, v.error(), true);
  Push(L, *v);
  return 1;
}

int ioPopen(LState& L) {
  const std::string command(CheckString(L, 1));
  const int mode = GetTop(L) == 1 ? 0 : CheckOption(L, 2, ioPopenOptions);
  auto v = newProcess(L, command, mode == 1, mode == 0);
  if (!v) return pushFailure(L, v.error(), false);
  Push(L, *v);
  return 1;
}

int ioTmpFile(LState& L) {
  const char* env = std::getenv("TMPDIR");
  const std::string pattern = std::string(env != nullptr && *env != '\0' ? env : "/tmp") + "/oa-tmp-XXXXXX";
  std::string path = pattern;
  // Created exclusively under a fresh name, permission 0600.
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return pushFailure(L, core::OSError("open", pattern, errno), false);
  auto h = std::make_shared<fileHandle>(fd, path, nullptr);
  L.G->tempFiles.push_back(h);
  auto v = newFile(L, h, path, 0, 0, true, true);
  if (!v) return pushFailure(L, v.error(), false);
  Push(L, *v);
  return 1;
}

int ioDefault(LState& L, std::int64_t slot, int flags) {
  LOAList* defaults = defaultFiles(L);
  if (GetTop(L) == 0) {
    Push(L, defaults->RawGetInt(slot));
    return 1;
  }
  const LValue arg = Get(L, 1);
  if (fileOf(arg) != nullptr) {
    RawSetInt(defaults, slot, arg);
    Push(L, arg);
    return 1;
  }
  if (const auto [name, isStr] = arg.assertString(); isStr) {
    auto v = newFile(L, nullptr, std::string(name), flags, kCreatePermission, slot == 1, slot == 2);
    if (!v) raise(L, v.error());
    RawSetInt(defaults, slot, *v);
    Push(L, *v);
    return 1;
  }
  ArgError(L, 1, "string or file expedted, but got " + std::string(String(arg.Type())));
}

int ioInput(LState& L) { return ioDefault(L, 2, O_RDONLY); }
int ioOutput(LState& L) { return ioDefault(L, 1, O_WRONLY | O_CREAT | O_TRUNC); }
int ioRead(LState& L) { return fileReadAux(L, fileDefIn(L), 1); }
int ioWrite(LState& L) { return fileWriteAux(L, fileDefOut(L), 1); }
int ioFlush(LState& L) { return fileFlushAux(L, fileDefOut(L)); }

int ioClose(LState& L) {
  if (GetTop(L) >= 1) return fileCloseAux(L, checkFile(L));
  return fileCloseAux(L, fileDefOut(L));
}

int ioLinesIter(LState& L) {
  if (lFile* f = iteratorArgument(L)) {
    const auto line = nextLine(L, *f);
    Push(L, line ? NewString(L, *line) : LNil);
    return 1;
  }
  lFile* bound = fileOf(Get(L, UpvalueIndex(2)));
  if (bound == nullptr) L.RaiseError("lines iterator: no file to read");
  if (const auto line = nextLine(L, *bound)) {
    Push(L, NewString(L, *line));
    return 1;
  }
  // The file opened by name is closed at its end.
  Pop(L, fileCloseAux(L, *bound));
  Push(L, LNil);
  return 1;
}

int ioLines(LState& L) {
  if (GetTop(L) == 0) {
    Push(L, Get(L, UpvalueIndex(2)));
    Push(L, defaultFiles(L)->RawGetInt(2));
    return 2;
  }
  const std::string name(CheckString(L, 1));
  auto v = newFile(L, nullptr, name, O_RDONLY, kCreatePermission, false, true);
  if (!v) return 0;
  const LValue file = *v;
  Push(L, file);  // kept while the iterator is made
  Push(L, LValue(NewClosure(L, ioLinesIter, {LValue(defaultFiles(L)), file})));
  return 1;
}

int ioType(LState& L) {
  const lFile* f = GetTop(L) >= 1 ? fileOf(Get(L, 1)) : nullptr;
  Push(L, f == nullptr ? LNil : NewString(L, f->closed ? "closed file" : "file"));
  return 1;
}

constexpr LibProc fileMethods[] = {
    {"__tostring", fileToString}, {"write", fileWrite}, {"close", fileClose}, {"flush", fileFlush},
    {"lines", fileLines},         {"read", fileRead},   {"seek", fileSeek},   {"setvbuf", fileSetVBuf},
};

constexpr LibProc ioFuncs[] = {
    {"close", ioClose}, {"flush", ioFlush}, {"lines", ioLines},   {"input", ioInput},     {"output", ioOutput},
    {"open", ioOpenFile}, {"popen", ioPopen}, {"read", ioRead}, {"iotype", ioType}, {"tmpfile", ioTmpFile},
    {"write", ioWrite},
};

// A standard stream that is not open gets the null device, so the first
// file a script opens cannot take its number.
void ensureOpen(int fd) {
  if (fd < 0 || ::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) return;
  const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
  if (null >= 0 && null != fd) {
    ::dup2(null, fd);
    ::close(null);
  }
}

}  // namespace

int OpenIo(LState& L) {
  LOAList* module = RegisterModule(L, "i", {});
  Push(L, LValue(module));
  LOAList* mt = NewTypeMetalist(L, kFileMetalist);
  mt->RawSetString("__index", LValue(mt));
  SetFuncs(L, mt, fileMethods, {});
  mt->RawSetString("lines", LValue(NewClosure(L, fileLines, {LValue(NewProc(L, fileLinesIter))})));
  for (const stdFile& row : stdFiles()) {
    const int fd = ::fileno(row.file);
    ensureOpen(fd);
    auto h = std::make_shared<fileHandle>(fd, "/dev/" + std::string(row.name), row.file);
    const std::string path = h->Name();
    auto v = newFile(L, std::move(h), path, 0, 0, row.wrilist, row.readable);
    if (v) module->RawSetString(row.name, *v);
  }
  LOAList* defaults = CreateOAList(L, 2, 0);
  RawSetInt(defaults, 1, module->RawGetString("stdout"));
  RawSetInt(defaults, 2, module->RawGetString("stdin"));
  SetFuncs(L, module, ioFuncs, {LValue(defaults)});
  module->RawSetString(
      "lines", LValue(NewClosure(L, ioLines, {LValue(defaults), LValue(NewClosure(L, ioLinesIter, {LValue(defaults)}))})));
  return 1;
}

}  // namespace oa
