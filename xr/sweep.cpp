/*
 * Finds spooled payloads below a "payloads" directory and, by their age, publishes them again or
 * deletes them. Main reads the sub-command and options, settles the path and starts one Sweep;
 * "list" only logs what would happen, while "run" acts. For a payload younger than the limit, the
 * state record beside it supplies the publisher arguments, from which a publisher set is built and
 * fed the file. A pair is removed only after publishing succeeded, or once it is old enough and
 * deletion was asked for. The counters of the Sweep decide the exit code and fill the closing
 * summary.
 */
#include "xr/sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "buildinfo.h"
#include "common/core/bufreader.h"
#include "common/core/duration.h"
#include "common/core/error.h"
#include "common/core/options.h"
#include "common/core/path.h"
#include "common/core/text.h"
#include "common/core/timefmt.h"
#include "common/core/uniquefd.h"
#include "common/service/version.h"
#include "eventpub/pipeline.h"
#include "eventpub/publishers.h"
#include "xl/xllogr.h"
#include "xp/xppubinfo.h"
#include "xp/xppubparm.h"

namespace xr {

// helpPage prints kUsageText in both of its forms, the other two texts only in the verbose one.
extern const char* const kUsageText;
extern const char* const kDescriptionText;
extern const char* const kClosingText;

namespace {

using Clock = std::chrono::system_clock;

// The initial values double as the option defaults, since defineOptions hands type, name and age
// back as such. An empty path or pathvar means that the option was not given.
struct Options {
  std::string type = ".json";
  std::string path, pathvar, log;
  std::string name = "SWE";
  core::Duration age = std::chrono::hours(120);
  bool del = false, help = false, version = false, verbose = false, quiet = false, debug = false;
};

// Parsing writes straight into `o`, so it must outlive the flag set. Both spellings of help share
// one variable, as do those of version.
void defineOptions(core::FlagSet& f, Options& o) {
  f.StringVar(&o.type, "type", o.type, "Selects only payload files of this type.");
  f.StringVar(&o.path, "path", "", "Path used to locate unpublished payloads.");
  f.StringVar(&o.pathvar, "pathvar", "",
              "Name of environment variable containing path used to locate unpublished payloads.");
  f.DurationVar(&o.age, "age", o.age,
                "Republish files newer than this age and if -delete is also specified remove files older than this "
                "age.");
  f.StringVar(&o.log, "log", "", "Name of the log file to use instead of Stderr.");
  f.StringVar(&o.name, "name", o.name,
              "Name used as a tag in the log file records, default if not specified is SWE.");
  f.BoolVar(&o.del, "delete", false, "Deletes payload files older than age.");
  f.BoolVar(&o.help, "h", false, "Displays this help and exits.");
  f.BoolVar(&o.help, "help", false, "Displays this help and exits.");
  f.BoolVar(&o.version, "v", false, "Displays program version information and exits.");
  f.BoolVar(&o.version, "version", false, "Displays program version information and exits.");
  f.BoolVar(&o.verbose, "verbose", false, "Displays more information for console output.");
  f.BoolVar(&o.quiet, "quiet", false, "No INFO messages are output, unless -debug is requested.");
  f.BoolVar(&o.debug, "debug", false, "Display debugging information in logged output. Sets -quiet to false.");
}

std::string helpLines(const core::FlagSet& f, bool verbose) {
  std::string out;
  f.VisitAll([&](const core::Flag& flag) { out += core::HelpEntry(flag, verbose); });
  return out;
}

std::string helpPage(const core::FlagSet& f, bool verbose) {
  const std::string pgm(kProgramName);
  if (!verbose) return pgm + " - Help\n\n" + kUsageText + helpLines(f, false);
  return "Help for " + pgm + ", Vesion - " + std::string(kProgramVersion) + ", Build Date - " + core::BuildDate() +
         "\n\n" + kDescriptionText + kUsageText + "\n" + helpLines(f, true) + kClosingText + "\n";
}

// Why an entry is not this user's to read or remove, or "" when it is.
std::string unsafeReason(const struct stat& st, bool wantDir) {
  if (wantDir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return wantDir ? "not a directory" : "not a regular file";
  }
  // The effective user id counts, as it is the one the system checks file access against.
  if (st.st_uid != ::geteuid()) return "owned by uid " + std::to_string(st.st_uid) + ", not by this user";
  // Mode 0644 passes, 0664 and 0666 do not. For a directory the same bits decide whether others
  // may add or replace entries in it.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
  return "";
}

// A file of a pair, opened without following a link and checked on the
// descriptor, so what is checked is what is read.
class CheckedFile {
 public:

  // Opens `path`; an error names what failed, `refused` tells an unsafe
  // file from one that cannot be opened.
  core::Result<void> open(const std::string& path, bool& refused) {
    refused = false;
    // O_NOFOLLOW makes opening a link fail with ELOOP, and O_NONBLOCK keeps the open of a FIFO
    // from waiting for a writer; the type check below then refuses the FIFO.
    fd_.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd_) {
      if (errno == ELOOP) {
        refused = true;
        return core::Error::New("a symbolic link");
      }
      return core::OSError("open", path, errno);
    }
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return core::OSError("stat", path, errno);
    if (auto why = unsafeReason(st, false); !why.empty()) {
      refused = true;
      return core::Error::New(why);
    }
    return core::Ok();
  }
  // Usable only after open() succeeded, and only as long as this object lives, which closes the
  // file.
  int fd() const { return fd_.get(); }

 private:
  core::UniqueFd fd_;
};

// The state record from an open state file, of at most the reader's size.
core::Result<xp::TPubInfo> readState(int fd, const std::string& path) {
  std::string bytes;
  char buf[8192];
  // Reading goes on until the size is past the limit, at most one buffer beyond it, so that
  // DecodePubInfo sees the excess and refuses it. A file of exactly 65536 bytes still gets a
  // further read, which finds its end.
  while (bytes.size() <= xp::kMaxPubInfoBytes) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any byte arrived, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::OSError("read", path, errno);
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return xp::DecodePubInfo(bytes);
}

// Logs the building of a pair's publisher set.
class SetLog final : public eventpub::SetObserver {
 public:
  // Keeps a reference, so the options must outlive the logger.
  explicit SetLog(const xp::TPubParm& p) : p_(p) {}
  void Loading() override { xl::Lgd("loadPublishers"); }
  void ConfiguringAMQP(const std::string& payloadType, const std::string& exchange) override {
    xl::Lgi("amqpPublisherInit", "payloadType", payloadType, "exchange", exchange);
  }
  void Adding(eventpub::Sink s) override {
    switch (s) {
      // The file publisher goes by the console sink: publishEvents sets both the console switch
      // and the file name for it.
      case eventpub::Sink::kConsole: xl::Lgd("addFilePublisher", "fn", p_.Fname); break;
      case eventpub::Sink::kHTTP: xl::Lgd("addHttpPublisher"); break;
      case eventpub::Sink::kAMQP: xl::Lgd("addAmqpPublisher"); break;
    }
  }
  void Failed(eventpub::Failure f, const core::Error& err) override {
    switch (f) {
      case eventpub::Failure::kFile: xl::Lge("filePublisherInitError", "error", err); break;
      case eventpub::Failure::kHTTPURL:
      case eventpub::Failure::kHTTPClient: xl::Lge("httpPublisherInitError", "error", err); break;
      case eventpub::Failure::kBrokerLookup: xl::Lge("rabbitMQServerNotFoundError", "error", err); break;
      case eventpub::Failure::kNoBroker: xl::Lge("rabbitMQServerNotFound"); break;
      case eventpub::Failure::kAMQP: xl::Lge("amqpPublisherInitError", "error", err); break;
    }
  }

 private:
  const xp::TPubParm& p_;
};

// Only logs each failure by its stage; whether the run failed is taken from the outcome that
// Publish returns.
class RunLog final : public eventpub::Observer {
 public:
  void Failed(eventpub::Stage stage, const core::Error& err) override {
    switch (stage) {
      case eventpub::Stage::kRead: xl::Lge("eventReadError", "error", err); break;
      case eventpub::Stage::kEvent: xl::Lge("getEventError", "error", err); break;
      case eventpub::Stage::kPublish: xl::Lge("publishFailed", "error", err); break;
    }
  }
};

// The pair's publisher options.
core::Result<xp::TPubParm> parsePubParm(const std::string& words) {
  // The parser's error line goes to standard error in addition to the log record below, wherever
  // the log is written.
  auto parsed = xp::ParsePubArgs(words, &std::cerr);
  if (!parsed) {
    xl::Lge("invalidPublisherOption", "error", parsed.error());
    return parsed.error();
  }
  xp::TPubParm& p = parsed->parm;
  if (!parsed->tableType.empty()) {
    // Only a warning: the type given with -type stays in force and the payload is still published.
    xl::Lgw("eventsIncompatibleWithExchange", "payloadType", p.PayloadType, "exchange", p.Exchange, "eventType",
            parsed->tableType);
  }
  // The publisher command refuses such options, so whatever was spooled
  // with them was never meant for that exchange under any type.
  if (parsed->unknownExchange) {
    return core::Error::New("exchange " + p.Exchange + " is not recognized and the options name no payload type");
  }
  return p;
}

// The pipeline over one payload file, with the pair's options.
core::Result<void> publishEvents(int payloadFd, const xp::TPubParm& p) {
  // Only destinations the options ask for are filled in, so what stays unset tells the check below
  // that nothing was named. The arguments "-amqp" alone turn Amqp on but leave the exchange empty,
  // and are therefore refused as naming no destination.
  eventpub::SetSpec spec;
  if (p.File) {
    spec.console = true;
    spec.file = p.Fname;
  }
  if (p.Http) spec.httpURL = p.Url;
  spec.oauth = p.Secured;
  if (p.Amqp) spec.exchange = p.Exchange;
  spec.payloadType = p.PayloadType;
  // A set without a destination would take every value and send none.
  if (!spec.console && !spec.httpURL && spec.exchange.empty()) {
    return core::Error::New("the publisher options name no destination");
  }
  SetLog setLog(p);
  auto set = eventpub::BuildPublisherSet(spec, &setLog);
  if (!set) {
    xl::Lge("amqpPublisherFailedToLoad", "error", set.error());
    return set.error();
  }
  core::FdSource in(payloadFd);
  RunLog runLog;
  // The payload type is needed twice: by the publisher set above and by the pipeline here.
  eventpub::Options o{.form = eventpub::Form::kInProcess, .payloadType = p.PayloadType};
  eventpub::Outcome r = eventpub::Publish(in, (*set)->publisher(), o, &runLog);
  (void)(*set)->Shutdown();
  // A stop counts as failure of the whole file. The pair then stays in place, and a later run
  // reads the payload again from its beginning.
  if (r.stoppedBy) return r.stoppedBy;
  xl::Lgd("publishFinished", "successes", r.counts.successes, "errors", 0);
  return core::Ok();
}

// One pass over the spool. With `run` false nothing is published or removed and the three counters
// stay at zero, so walk() then returns true.
class Sweep {
 public:
  // The time is taken once, so a long run measures every file's age against the same moment.
  Sweep(const Options& o, bool run) : o_(o), run_(run), now_(Clock::now()) {}

  // Walks the payloads directory below `path`; false when a selected pair
  // could not be republished (its state record missing or unreadable
  // included).
  bool walk(const std::string& path) {
    // Clean drops a trailing slash before the name is compared: "/spool/payloads/" is used as it
    // is, while "/spool" leads to "/spool/payloads".
    const bool named = core::Base(core::Clean(path)) == "payloads";
    const std::string dir = named ? path : core::Join(path, "payloads");
    // A wrong path would otherwise look like an empty spool.
    struct stat st {};
    // Only a missing path ends the walk here, with a warning and success; other errors are left to
    // visitDir, which logs them.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
      xl::Lgw("sweepPathNotFound", "path", path);
      return true;
    }
    if (!named && ::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
      xl::Lgw("noPayloadsDirectory", "path", path);
      return true;
    }
    visitDir(dir, true);
    // Directories that are skipped or refused are logged but do not change this result.
    return failed_ == 0;
  }

  // Pairs republished, selected pairs that could not be, and aged pairs
  // removed.
  std::int64_t republished() const { return republished_; }
  std::int64_t failed() const { return failed_; }
  std::int64_t deleted() const { return deleted_; }

 private:
  // Lists a directory completely and closes it before visiting the entries, so removing files
  // cannot disturb the listing and no directory stays open during the descent into those below.
  void visitDir(const std::string& dir, bool top) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
      xl::Lgw("skippingDirDueToWalkPathError", "path", dir, "error", core::OSError("lstat", dir, errno));
      return;
    }
    // The sweep path may be reached through a link; nothing below it is.
    if (top && S_ISLNK(st.st_mode) && ::stat(dir.c_str(), &st) != 0) {
      xl::Lgw("skippingDirDueToWalkPathError", "path", dir, "error", core::OSError("stat", dir, errno));
      return;
    }
    // Runs on the link's target for the top directory, but on the entry itself for those below,
    // where a link therefore counts as not a directory.
    if (auto why = unsafeReason(st, true); !why.empty()) {
      xl::Lgw("refusedPath", "path", dir, "reason", why);
      return;
    }
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      xl::Lgw("skippingDirDueToWalkPathError", "path", dir, "error", core::OSError("open", dir, errno));
      return;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must be zero beforehand.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      // Without this test the walk would descend into the same directory again and climb to its
      // parent.
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    // Saved at once, because closedir may change errno.
    const int readErr = errno;
    ::closedir(d);
    if (readErr != 0) {
      xl::Lgw("skippingDirDueToWalkPathError", "path", dir, "error", core::OSError("read", dir, readErr));
      // A partial listing is not used: if a payload's name were missing from it, the state record
      // beside it would look abandoned.
      return;
    }
    // readdir gives no fixed order; sorting makes the order of publishing and of log lines
    // repeatable.
    std::sort(names.begin(), names.end());
    // The names, without their extensions, of the files beside the state
    // records: a record whose name is not among them has lost its payload.
    std::set<std::string> stems;
    for (const auto& n : names) {
      // A file of any extension but .gob keeps its record from being reported, not just the
      // selected type: with -type .json, "a.xml" still accounts for "a.gob".
      if (core::Ext(n) != ".gob") stems.insert(n.substr(0, n.size() - core::Ext(n).size()));
    }
    for (const auto& n : names) visitEntry(core::Join(dir, n), n, stems);
  }

  void visitEntry(const std::string& path, const std::string& name, const std::set<std::string>& stems) {
    struct stat st {};
    // lstat describes a link itself. A link to a directory is thus never entered, and one with a
    // payload's extension is refused later as not a regular file.
    if (::lstat(path.c_str(), &st) != 0) {
      xl::Lgw("skippingDirDueToWalkPathError", "path", path, "error", core::OSError("lstat", path, errno));
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      visitDir(path, false);
      return;
    }
    const std::string ext = core::Ext(name);
    // Files of other extensions are passed over without a log line.
    if (ext == o_.type) {
      visitPayload(path, st);
    } else if (ext == ".gob" && !stems.contains(name.substr(0, name.size() - ext.size()))) {
      visitLoneState(path, st);
    }
  }

  // The state record beside a payload file: the payload's name with its
  // extension replaced.
  std::string statePath(const std::string& payload) const {
    // Relies on the path ending in the selected type, which visitEntry has checked: "a.json" loses
    // its last five characters and becomes "a.gob".
    return payload.substr(0, payload.size() - o_.type.size()) + ".gob";
  }

  // Holds the texts for the verbose log lines, made once for each payload.
  struct Info {
    std::string ext, size, modtime, age;
  };
  Info info(const std::string& path, const struct stat& st, core::Duration age) const {
    auto mt = core::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).Local();
    return {core::Ext(path), std::to_string(st.st_size), mt.Format("2006-01-02 15:04:05.999999999 -0700 MST"),
            core::FormatDuration(age)};
  }

  // Age counts from the last modification. A file dated in the future gets a negative age and so
  // is treated as new.
  core::Duration ageOf(const struct stat& st) const {
    auto mtime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return std::chrono::duration_cast<core::Duration>(now_ - mtime);
  }

  // Sorts a payload by age: below the limit it is republished, from the limit on it is due for
  // deletion. With the default of 120 hours, a file of 119 hours is published and one of exactly
  // 120 is not.
  void visitPayload(const std::string& path, const struct stat& st) {
    const core::Duration age = ageOf(st);
    if (auto why = unsafeReason(st, false); !why.empty()) {
      xl::Lgw("refusedPath", "path", path, "reason", why);
      // A refused file is a failure only where a run would have published it; an aged one is just
      // reported.
      if (run_ && age < o_.age) ++failed_;
      return;
    }
    const Info i = info(path, st, age);
    if (age < o_.age) {
      if (run_) {
        rePublish(path, i);
      } else {
        xl::Lgi("wouldPublishFile", "path", path);
        if (o_.verbose) xl::Lgi("wouldPublishFileInfo", "path", path, "ext", i.ext, "size", i.size, "modtime", i.modtime, "age", i.age);
      }
      return;
    }
    if (o_.del && run_) {
      struct stat sst {};
      const std::string gob = statePath(path);
      // The record is checked before either file is touched, so a refused record keeps the whole
      // pair in place. A missing record is no obstacle, since removePair accepts that for aged
      // payloads.
      if (::lstat(gob.c_str(), &sst) == 0) {
        if (auto why = unsafeReason(sst, false); !why.empty()) {
          xl::Lgw("refusedPath", "path", gob, "reason", why);
          return;
        }
      }
      xl::Lgi("deleteFilePath", "path", path);
      if (o_.verbose) xl::Lgi("deleteFilePathInfo", "path", path, "ext", i.ext, "size", i.size, "modtime", i.modtime, "age", i.age);
      // Counted only when both files are gone.
      if (removePair(path, true)) ++deleted_;
    } else {
      // Also reached by a run without -delete, which leaves aged files where they are.
      xl::Lgi("wouldDeleteFilePath", "path", path);
      if (o_.verbose) xl::Lgi("wouldDeleteFilePathInfo", "path", path, "ext", i.ext, "size", i.size, "modtime", i.modtime, "age", i.age);
    }
  }

  // A state record whose payload file is gone: reported; removed with
  // -delete by run once it has reached -age.
  void visitLoneState(const std::string& path, const struct stat& st) {
    xl::Lgw("stateWithoutPayload", "path", path);
    // The record's own modification time decides here, as there is no payload to go by. Its
    // removal is not included in the count of deleted pairs.
    if (unsafeReason(st, false).empty() && run_ && o_.del && ageOf(st) >= o_.age) {
      xl::Lgi("deleteFilePath", "path", path);
      if (::unlink(path.c_str()) != 0) {
        xl::Lgw("deleteFailedPath", "path", path, "error", core::OSError("remove", path, errno));
      }
    }
  }

  // Takes a pair from opening to removal. Both files are opened and the record is decoded before
  // anything is sent, and each way of failing adds one to failed_ and leaves the pair for a later
  // run.
  void rePublish(const std::string& path, const Info& i) {
    xl::Lgi("PublishingFile", "path", path);
    if (o_.verbose) xl::Lgi("PublishingPathInfo", "path", path, "ext", i.ext, "size", i.size, "modtime", i.modtime, "age", i.age);
    bool refused = false;
    CheckedFile payload;
    // The file is checked again on the open descriptor, because the entry may have changed since
    // visitPayload looked at its path.
    if (auto r = payload.open(path, refused); !r) {
      if (refused) xl::Lgw("refusedPath", "path", path, "reason", r.error());
      else xl::Lgw("payloadOpenFailure", "path", path, "error", r.error());
      ++failed_;
      return;
    }
    const std::string gob = statePath(path);
    CheckedFile state;
    if (auto r = state.open(gob, refused); !r) {
      ++failed_;
      if (refused) {
        xl::Lgw("refusedPath", "path", gob, "reason", r.error());
        return;
      }
      xl::Lgw("baseStateLoadFailure", "gobfile", gob, "error", r.error());
      return;
    }
    auto rec = readState(state.fd(), gob);
    if (!rec) {
      xl::Lgw("baseStateDecodeFailure", "gobfile", gob, "error", rec.error());
      ++failed_;
      return;
    }
    core::Result<void> done = core::Ok();
    // Arguments that do not parse, or name an unknown exchange without a type, end here before any
    // publisher is built.
    if (auto p = parsePubParm(rec->PubParm); !p) done = p.error();
    else done = publishEvents(payload.fd(), *p);
    if (!done) {
      xl::Lgw("failedToRePublish", "error", done.error());
      ++failed_;
      return;
    }
    // Counted once the events are out, whether or not the removal that follows succeeds;
    // removePair logs its own failures.
    ++republished_;
    removePair(path, false);
  }

  // Removes the state record, then the payload; true when both are gone. An
  // aged payload whose state record is already gone is removed all the same.
  bool removePair(const std::string& path, bool aged) {
    const std::string gob = statePath(path);
    // The record goes first: should removing the payload then fail, what remains has no publisher
    // arguments, and a later run cannot publish it a second time. A missing record is accepted
    // only for aged pairs.
    if (::unlink(gob.c_str()) != 0 && !(aged && errno == ENOENT)) {
      xl::Lgw("deleteFailedPath", "path", gob, "error", core::OSError("remove", gob, errno));
      return false;
    }
    if (::unlink(path.c_str()) != 0) {
      xl::Lgw("deleteFailedPath", "path", path, "error", core::OSError("remove", path, errno));
      return false;
    }
    return true;
  }

  // Refers to the options held by Main, which must outlive the sweep.
  const Options& o_;
  const bool run_;
  const Clock::time_point now_;
  std::int64_t republished_ = 0, failed_ = 0, deleted_ = 0;
};

}  // namespace

// Returns 0 on success, 1 when a selected pair could not be republished, 2 for options that do not
// parse, and 3 for a missing or unknown sub-command or an unreadable working directory.
int Main(int argc, char** argv) {
  const std::string pgm(kProgramName);
  if (argc < 2) {
    std::cout << "Missing " << pgm << " sub-command name.\n" << std::flush;
    return 3;
  }
  std::string sub = core::ToLower(argv[1]);
  std::vector<std::string> args(argv + 2, argv + argc);
  // A first word with a dash in it is taken for an option and put back, in its original spelling,
  // before the others. This lets "-help" work without a sub-command; with other options the empty
  // sub-command is rejected at the end.
  if (sub.find('-') != std::string::npos) {
    args.insert(args.begin(), argv[1]);
    sub.clear();
  }

  Options o;
  core::FlagSet flags{pgm};
  defineOptions(flags, o);
  flags.SetUsage([&flags] {
    std::cerr << "Usage:\n";
    flags.PrintDefaults(&std::cerr);
  });
  if (!flags.Parse(args)) return 2;

  // The log is not open yet, so these lines go to standard output.
  if (o.debug) {
    o.quiet = false;
    std::cout << "Specified " << pgm << " sub-command is: " << sub << "\n";
    std::cout << "Specified " << pgm << " options are:\n";
    flags.Visit([](const core::Flag& f) { std::cout << "\t" << f.name << " value: " << f.value->String() << " \n"; });
    std::cout << std::flush;
  }
  // Help and version answer before the log is set up, so asking for them writes no log records.
  if (o.help || sub == "help") {
    std::cout << helpPage(flags, o.verbose) << std::flush;
    return 0;
  }
  if (o.version || sub == "version") {
    std::cout << service::Version(kProgramName, kProgramVersion) << "\n" << std::flush;
    return 0;
  }

  xl::InitLogWtr(o.name, o.debug, 1, o.log, o.quiet);
  xl::Lgi("logStarted", "pgm", pgm, "ver", kProgramVersion, "verdate", core::BuildDate());
  xl::Lgi("programStarted", "program", pgm);

  int rc = 0;
  std::string path = o.path;
  // -pathvar replaces -path even when its variable is unset. The path is then empty and falls
  // through to KIV_SPOOL_LOC and at last to the working directory.
  if (!o.pathvar.empty()) {
    const char* v = std::getenv(o.pathvar.c_str());
    path = v != nullptr ? v : "";
  }
  if (path.empty()) {
    const char* v = std::getenv("KIV_SPOOL_LOC");
    path = v != nullptr ? v : "";
  }
  if (path.empty()) {
    std::vector<char> cwd(4096);
    // getcwd fails when the directory's path does not fit the buffer, and the program then ends
    // instead of sweeping some other place.
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      xl::Lge("getCwdError", "error", core::OSError("getcwd", "", errno));
      rc = 3;
      xl::Lgi("programEnded", "program", pgm, "code", rc);
      return rc;
    }
    path = cwd.data();
  }
  if (o.verbose) {
    xl::Lgi("selectedPath", "path", path);
    xl::Lgi("fileAge", "age", core::FormatDuration(o.age));
  }

  if (sub == "list" || sub == "run") {
    if (sub == "list") xl::Lgi("listOfPayloadFiles");
    Sweep sweep(o, sub == "run");
    // Only a run can give 1 here, as a list counts no failures.
    if (!sweep.walk(path)) rc = 1;
    xl::Lgi("programEnded", "program", pgm, "code", rc);
    // The last word of a run, kept even by -quiet when a pair failed.
    if (sub == "run") {
      if (sweep.failed() > 0) {
        xl::Lgw("sweepSummary", "republished", sweep.republished(), "failed", sweep.failed(), "deleted",
                sweep.deleted());
      } else {
        xl::Lgi("sweepSummary", "republished", sweep.republished(), "failed", sweep.failed(), "deleted",
                sweep.deleted());
      }
    }
    return rc;
  }
  // Reached for every other word, and for the empty sub-command left when the first word was an
  // option.
  xl::Lge("invalidSubCommand", "pgm", pgm, "subCmd", sub);
  rc = 3;
  xl::Lgi("programEnded", "program", pgm, "code", rc);
  return rc;
}

}  // namespace xr
