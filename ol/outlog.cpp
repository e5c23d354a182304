#include "ol/outlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <optional>
#include <string>

#include "buildinfo.h"
#include "common/core/linereader.h"
#include "common/core/options.h"
#include "common/core/text.h"
#include "common/core/timefmt.h"
#include "common/core/uniquefd.h"
#include "common/service/version.h"
#include "common/sysutil/hostname.h"
#include "xl/xllogr.h"

namespace ol {

extern const char* const kHelpText;

namespace {

struct Options {
  std::string file, rtag, ftag, log;
  std::string name = "OLG";
  bool jarray = false, h = false, v = false, quiet = false, debug = false;
};

void defineOptions(core::FlagSet& f, Options& o) {
  f.StringVar(&o.file, "file", "", "Name of the log file to be appended to, or created. If no extension the .log is added.");
  f.StringVar(&o.rtag, "rtag", "", "Tag string to attach to front of records, along with hostname and time stamp.");
  f.StringVar(&o.ftag, "ftag", "",
              "Tag string to write before writing all input records. Tag written will include hostname and time "
              "stamp along with string.");
  f.StringVar(&o.log, "log", "",
              "Name of the log file used for messages from kiv-outlog, default if not specified is stderr.");
  f.StringVar(&o.name, "name", o.name, "Name used as a tag in the log file records, default if not specified is OLG.");
  f.BoolVar(&o.jarray, "jarray", false,
            "Assume data being added is one complete JSON struct, being appended to a JSON array of structs.");
  f.BoolVar(&o.h, "h", false, "Displays this help and exits.");
  f.BoolVar(&o.h, "help", false, "Displays this help and exits.");
  f.BoolVar(&o.v, "v", false, "Displays program version information and exits.");
  f.BoolVar(&o.v, "version", false, "Displays program version information and exits.");
  f.BoolVar(&o.quiet, "quiet", false, "No output sent to stdout, only the return code is set.");
  f.BoolVar(&o.debug, "debug", false, "Display debugging information in output.");
}

std::string verdate() { return core::BuildDate(); }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first (or, with `backward`, the last) byte of [0, end) that is not
// JSON white space, with its position; position -1 when there is none.
struct Found {
  off_t pos = -1;
  char byte = 0;
};
core::Result<Found> nonBlank(int fd, off_t end, bool backward, const std::string& name) {
  char buf[4096];
  off_t lo = 0, hi = end;  // the part not yet looked at
  while (lo < hi) {
    const std::size_t n = static_cast<std::size_t>(std::min<off_t>(hi - lo, sizeof buf));
    const off_t at = backward ? hi - static_cast<off_t>(n) : lo;
    ssize_t got = ::pread(fd, buf, n, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return core::OSError("read", name, errno);
    if (got == 0) break;
    for (ssize_t k = 0; k < got; ++k) {
      const ssize_t i = backward ? got - 1 - k : k;
      if (!isBlank(buf[i])) return Found{at + i, buf[i]};
    }
    if (backward) hi = at;
    else lo = at + got;
  }
  return Found{};
}

// Where an existing array file takes new elements.
struct ArrayEnd {
  enum Kind { kBlank, kArray, kNoArray } kind = kNoArray;
  off_t close = 0;     // the position of the final "]"
  bool empty = false;  // nothing between "[" and "]"
};
core::Result<ArrayEnd> arrayEnd(int fd, off_t size, const std::string& name) {
  auto first = nonBlank(fd, size, false, name);
  if (!first) return first.error();
  if (first->pos < 0) return ArrayEnd{ArrayEnd::kBlank, size, true};
  if (first->byte != '[') return ArrayEnd{};
  auto last = nonBlank(fd, size, true, name);
  if (!last) return last.error();
  if (last->byte != ']' || last->pos <= first->pos) return ArrayEnd{};
  auto before = nonBlank(fd, last->pos, true, name);
  if (!before) return before.error();
  return ArrayEnd{ArrayEnd::kArray, last->pos, before->pos == first->pos};
}

// One run's output log: opening, the four copy modes, closing. A copy that
// fails part-way (a read or write error, an overlong line) takes back what
// it added, so the file is left as it was.
class OutLog {
 public:
  OutLog(const Options& o, std::string file) : o_(o), file_(std::move(file)) {}
  OutLog(const OutLog&) = delete;
  OutLog& operator=(const OutLog&) = delete;

  // Opens or creates the file and copies standard input by the mode the
  // options choose; returns the exit code.
  int run() {
    const bool array = o_.jarray && o_.rtag.empty() && o_.ftag.empty();
    if (auto r = open(array); !r) {
      xl::Lge("createFailure", "file", file_, "error", r.error());
      return 2;
    }
    if (!o_.rtag.empty()) return copyLines(true);
    if (!o_.ftag.empty()) return copyLines(false);
    if (array) return copyArray();
    return copyPlain();
  }

  // Closes the file; a failure is logged and changes no exit code.
  void close() {
    if (int e = fd_.close(); e != 0) xl::Lge("closeFailure", "file", file_, "error", core::OSError("close", file_, e));
  }

 private:
  // Opens the file (read-write for arrays, appending otherwise), creating
  // it only when it is missing: a file made meanwhile by another writer is
  // opened, never emptied. A new array file gets its "[" at once.
  core::Result<void> open(bool array) {
    const int mode = array ? O_RDWR : O_WRONLY | O_APPEND;
    for (int attempt = 0;; ++attempt) {
      fd_.reset(::open(file_.c_str(), mode | O_CLOEXEC));
      if (fd_) break;
      if (errno != ENOENT || attempt > 0) return core::OSError("open", file_, errno);
      fd_.reset(::open(file_.c_str(), mode | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      if (fd_) {
        created_ = true;
        break;
      }
      if (errno != EEXIST) return core::OSError("open", file_, errno);
    }
    if (array && created_) return put("[");
    return core::Ok();
  }

  // Writes all of `data`, counting what reached the file.
  core::Result<void> put(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return core::OSError("write", file_, errno);
      data.remove_prefix(static_cast<std::size_t>(n));
      written_ += n;
    }
    return core::Ok();
  }

  core::Result<off_t> fileSize() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return core::OSError("stat", file_, errno);
    return st.st_size;
  }

  // Logs the failure of a copy and takes its records back: the appending
  // modes cut the file to its size before the copy, unless another writer
  // has appended since.
  int fail(const core::Error& err) {
    auto size = fileSize();
    if (size && *size == origSize_ + written_) (void)!::ftruncate(fd_.get(), origSize_);
    xl::Lge("copyFailure", "file", file_, "error", err);
    return 2;
  }

  // The tag modes: each record written with one write on the appending
  // descriptor, so records of two writers never interleave within a line.
  int copyLines(bool perRecord) {
    if (auto size = fileSize()) origSize_ = *size;
    const std::string stamp = core::Time::Now().Format(core::kRFC3339Nano);
    auto host = sysutil::HostResolver::System().systemName();
    const std::string head = (host ? *host : std::string()) + " " + stamp + " ";
    std::int64_t cnt = 0;
    if (!perRecord) {
      if (auto w = put(head + o_.ftag + "\n"); !w) return fail(w.error());
      cnt = 1;
    }
    core::LineReader in(STDIN_FILENO, "standard input");
    while (true) {
      auto line = in.Next();
      if (!line) return fail(line.error());
      if (!*line) break;
      if (auto w = put(perRecord ? head + o_.rtag + " " + **line + "\n" : **line + "\n"); !w) return fail(w.error());
      ++cnt;
    }
    if (perRecord) xl::Lgi("copiedTaggedRecords", "cnt", cnt, "file", file_);
    else xl::Lgi("wroteRecords", "cnt", cnt, "file", file_);
    return 0;
  }

  int copyPlain() {
    if (auto size = fileSize()) origSize_ = *size;
    char buf[65536];
    while (true) {
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(core::OSError("read", "standard input", errno));
      if (n == 0) break;
      if (auto w = put(std::string_view(buf, static_cast<std::size_t>(n))); !w) return fail(w.error());
    }
    ::fsync(fd_.get());
    xl::Lgi("copiedBytes", "cnt", written_, "file", file_);
    return 0;
  }

  // The array mode: every non-blank input line becomes one element, written
  // over the array's closing "]", which is written again after them.
  int copyArray() {
    auto size = fileSize();
    if (!size) {
      xl::Lge("statFailureOnFile", "file", file_, "error", size.error());
      return 3;
    }
    xl::Lgi("fileHasBytes", "file", file_, "size", *size);
    // What a failed copy puts back: the file's bytes from `keep` on.
    off_t keep = *size;
    std::string tail;
    std::string sep;
    if (created_) {
      keep = 1;
      tail = "]";
    } else {
      auto end = arrayEnd(fd_.get(), *size, file_);
      if (!end) {
        xl::Lge("copyFailure", "file", file_, "error", end.error());
        return 2;
      }
      if (end->kind == ArrayEnd::kNoArray) {
        xl::Lge("notJsonArray", "file", file_);
        return 2;
      }
      if (end->kind == ArrayEnd::kArray) {
        keep = end->close;
        if (auto t = readTail(keep, *size); t) tail = *t;
        else tail = "]";
        if (!end->empty) sep = ",";
        if (::lseek(fd_.get(), keep, SEEK_SET) < 0) return failArray(core::OSError("seek", file_, errno), keep, tail);
        xl::Lgi("fileNewOffset", "file", file_, "offset", keep);
      } else {
        // An empty (or blank) file starts a new array.
        if (::lseek(fd_.get(), *size, SEEK_SET) < 0) return failArray(core::OSError("seek", file_, errno), keep, tail);
        if (auto w = put("["); !w) return failArray(w.error(), keep, tail);
      }
    }

    core::LineReader in(STDIN_FILENO, "standard input");
    bool added = false;
    while (true) {
      auto line = in.Next();
      if (!line) return failArray(line.error(), keep, tail);
      if (!*line) break;
      if (core::TrimSpace(**line).empty()) continue;
      if (auto w = put(sep + **line + "\n"); !w) return failArray(w.error(), keep, tail);
      sep = ",";
      added = true;
    }
    if (auto w = put("]"); !w) return failArray(w.error(), keep, tail);
    // Blanks that followed the old "]" are not left behind the new one.
    if (off_t end = ::lseek(fd_.get(), 0, SEEK_CUR); added && end >= 0 && ::ftruncate(fd_.get(), end) != 0)
      return failArray(core::OSError("truncate", file_, errno), keep, tail);
    auto after = fileSize();
    xl::Lgi("appendedFileBytes", "file", file_, "size", after ? *after : 0);
    return 0;
  }

  // The bytes of [from, to), when they are few (the "]" and the blanks
  // after it).
  std::optional<std::string> readTail(off_t from, off_t to) const {
    if (to - from > 65536) return std::nullopt;
    std::string out(static_cast<std::size_t>(to - from), '\0');
    if (::pread(fd_.get(), out.data(), out.size(), from) != static_cast<ssize_t>(out.size())) return std::nullopt;
    return out;
  }

  // Logs the failure of an array copy and puts the file's end back.
  int failArray(const core::Error& err, off_t keep, const std::string& tail) {
    if (::ftruncate(fd_.get(), keep) == 0 && !tail.empty()) (void)!::pwrite(fd_.get(), tail.data(), tail.size(), keep);
    xl::Lge("copyFailure", "file", file_, "error", err);
    return 2;
  }

  const Options& o_;
  const std::string file_;
  core::UniqueFd fd_;
  bool created_ = false;
  off_t origSize_ = 0;    // the file's size before the copy
  std::int64_t written_ = 0;  // bytes this run wrote
};

}  // namespace

int Main(int argc, char** argv) {
  Options o;
  core::FlagSet flags{std::string(kProgramName)};
  defineOptions(flags, o);
  if (!flags.Parse(argc, argv)) return 2;
  if (o.h) {
    std::cout << core::HelpPage(kProgramName, kProgramVersion, verdate(), kHelpText, flags) << std::flush;
    return 0;
  }
  if (o.v) {
    std::cout << service::Version(kProgramName, kProgramVersion) << "\n" << std::flush;
    return 0;
  }

  xl::InitLogWtr(o.name, o.debug, 1, o.log, o.quiet);
  xl::Lgi("logStarted", "pgm", kProgramName, "ver", kProgramVersion, "verdate", verdate());
  if (flags.NArg() > 0) {
    xl::Lgf("invalidOptionNear", "arg", flags.Arg(0));
    return 3;
  }
  xl::Lgd("inputParms", "file", o.file, "rtag", o.rtag, "ftag", o.ftag);
  if (o.file.empty()) {
    xl::Lge("missingFileOption");
    return 3;
  }
  std::string file = o.file;
  if (file.find('.') == std::string::npos) {
    file += ".log";
    xl::Lgw("logAppendedToFileName", "file", file);
  }

  OutLog out(o, file);
  const int rc = out.run();
  xl::Lgi("programEndingCode", "pgm", kProgramName, "code", rc);
  out.close();
  return rc;
}

}  // namespace ol
