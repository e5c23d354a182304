/*
 * Saves output that could not be published as pairs of files, one pair for each JSON object in it
 * that reads as a valid payload. spoolPayload calls saveBuff, which gets the options through
 * parsePubParm, picks the values with spoolableValues, writes state record and value through
 * writeFile, syncs the directory and empties the payload. Task settings are copied under xmTiMutex
 * and run state under the task's lock, each in a short block, so the two are never held together
 * and no file is written under either.
 */
#include "xm/exec/xmpubinfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "common/core/error.h"
#include "common/core/file.h"
#include "common/core/path.h"
#include "common/core/valuestream.h"
#include "common/event/parse/parse.h"
#include "xm/exec/xmtaskpub.h"
#include "xm/log/xmlogr.h"
#include "xm/model/xmstatus.h"
#include "xm/options/xmoptions.h"
#include "xm/store/xmstate.h"
#include "xp/xppubinfo.h"
#include "xp/xppubparm.h"

namespace xm {

namespace {

constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0640;

// Makes `dir` and its missing parents.
core::Result<void> makeDirs(const std::string& dir) {
  // Each step takes the path up to the next slash: "/a/b" gives "/a" and then "/a/b". A doubled
  // leading slash gives "/", which is skipped.
  std::string prefix;
  for (std::size_t at = 0; at != std::string::npos;) {
    std::size_t next = dir.find('/', at + 1);
    prefix = dir.substr(0, next);
    at = next;
    if (prefix.empty() || prefix == "/") continue;
    if (::mkdir(prefix.c_str(), kDirMode) != 0 && errno != EEXIST) return core::OSError("mkdir", prefix, errno);
  }
  // EEXIST is accepted above even when a plain file has that name, so the full path is checked to
  // be a directory.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return core::OSError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return core::OSError("mkdir", dir, ENOTDIR);
  return core::Ok();
}

// How writing one file of the pair failed.
struct WriteFailure {
  // Selects the log record in saveBuff; kWrite also covers a failed sync or rename.
  enum Step { kOpen, kWrite, kClose } step;
  core::Error err;
};

// Writes `bytes` as the file `path`: to "<path>.tmp" (truncated, no link
// followed), synced, closed and renamed over `path`. On a failure nothing
// of it is left.
std::optional<WriteFailure> writeFile(const std::string& path, std::string_view bytes) {
  // Lies beside the target, so the rename stays in one file system and replaces the name in one
  // step. The errors below name the target, not this file.
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return WriteFailure{WriteFailure::kOpen, core::OSError("open", path, errno)};
  std::optional<WriteFailure> failed;
  if (int e = core::WriteFull(fd, bytes); e != 0) {
    failed = WriteFailure{WriteFailure::kWrite, core::OSError("write", path, e)};
  } else if (::fsync(fd) != 0) {
    // A failed sync prevents the rename, since the final name could otherwise point at data that
    // never reached the disk.
    failed = WriteFailure{WriteFailure::kWrite, core::OSError("sync", path, errno)};
  }
  // Runs after a failed write too, so the descriptor is not leaked, and the first failure is the
  // one kept.
  if (::close(fd) != 0 && !failed) failed = WriteFailure{WriteFailure::kClose, core::OSError("close", path, errno)};
  if (!failed && ::rename(tmp.c_str(), path.c_str()) != 0) {
    failed = WriteFailure{WriteFailure::kWrite, core::OSError("rename", path, errno)};
  }
  if (failed) ::unlink(tmp.c_str());
  return failed;
}

// Asks for the renamed entries to reach the disk, which syncing the files alone does not promise.
// It is a best effort: a failure is ignored.
void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

core::Result<void> parsePubParm(TaskInfo& t) {
  {
    auto lk = t.lockRun();
    if (t.pubParm.Parsed) return core::Ok();
  }
  std::string args, command, name;
  {
    std::shared_lock lk(xmTiMutex);
    args = t.PublishParm;
    command = t.CollectorPgm;
    name = t.TaskName;
  }
  const std::int64_t tid = getTaskNumber(t);

  auto parsed = xp::ParsePubArgs(args, &std::cerr);
  if (!parsed) {
    lge("taskInvalidPublisherOption", "tid", tid, "name", name, "error", parsed.error().text());
    auto lk = t.lockRun();
    t.ErrorCount += 1;
    return parsed.error();
  }
  xp::TPubParm& p = parsed->parm;
  if (!parsed->tableType.empty()) {
    // Only a warning: -exchange zol.notification with -type notification.threshold keeps
    // notification.threshold as the payload type.
    lgw("eventsIncompatibleWithExchange", "payloadType", p.PayloadType, "exchange", p.Exchange, "eventType",
        parsed->tableType);
  } else if (parsed->unknownExchange) {
    // Two collectors name their exchange by the command alone.
    if (command == "zol-peek") p.Exchange = "zol.metric";
    else if (command == "zol-check") p.Exchange = "zol.notification";
    else lgw("unrecognizedExchange", "exchange", p.Exchange);
    // Looked up with the exchange as it now stands: zol.metrics under zol-peek has become
    // zol.metric and gets metric, while a name without a row leaves the type alone.
    if (auto row = xp::ExchangePayloadType(p.Exchange)) p.PayloadType = std::string(*row);
  }
  auto lk = t.lockRun();
  // Stored whole after the fallbacks, so a reader under the lock never sees half-adjusted options.
  t.pubParm = p;
  return core::Ok();
}

std::string spoolPayloadDir() {
  if (u.spoolpath.empty()) return "";
  return core::Join(stateAgentDir(), "payloads");
}

std::string spoolBaseName(std::string_view taskName, std::int64_t run, std::int64_t pid) {
  return std::string(taskName) + ".T" + std::to_string(run) + ".P" + std::to_string(pid);
}

std::string spoolPairName(std::string_view base, std::size_t k) {
  // k = 1 gives "Net.T9116.P20914" and k = 2 gives "Net.T9116.P20914.V2".
  if (k <= 1) return std::string(base);
  return std::string(base) + ".V" + std::to_string(k);
}

namespace {

// How many values that are not spooled are each logged in one run; the
// rest are only counted, so garbage output cannot flood the log.
constexpr std::size_t kInvalidValuesLogged = 10;

// The values of `payload` that read as payloads of `payloadType`, as they
// stand in it; each other value is logged with its reason.
std::vector<std::string> spoolableValues(std::string_view payload, const std::string& payloadType,
                                         std::int64_t tid, const std::string& name) {
  std::vector<std::string> out;
  ViewSource in(payload);
  core::ValueStream values(in);
  std::size_t ordinal = 0, invalid = 0;
  auto refuse = [&](const core::Error& why) {
    if (++invalid <= kInvalidValuesLogged) {
      lgw("saveBuffValueNotSpooled", "tid", tid, "name", name, "value", static_cast<std::int64_t>(ordinal),
          "error", why.text());
    }
  };
  for (;;) {
    auto text = values.ReadText();
    // Only the end of input leaves the loop; another error counts as one value, and reading goes
    // on behind it. Refused values are numbered too, so the logged number is the place in the
    // output.
    if (!text && text.error().Is(core::ErrEndOfInput())) break;
    ++ordinal;
    if (!text) {
      refuse(text.error());
      continue;
    }
    // A value that is no object could never be made into an event.
    if ((*text)[0] != '{') {
      refuse(core::Error::New("not a JSON object"));
      continue;
    }
    // Parsed only to learn whether it is valid; what gets spooled is the original text.
    if (auto p = event::parse::Payload(payloadType, *text); !p) {
      refuse(p.error());
      continue;
    }
    out.push_back(std::move(*text));
  }
  if (invalid > kInvalidValuesLogged) {
    // With 12 refused values, ten are logged singly and this record says 2.
    lgw("saveBuffValuesNotSpooled", "tid", tid, "name", name, "count",
        static_cast<std::int64_t>(invalid - kInvalidValuesLogged));
  }
  return out;
}

}  // namespace

core::Result<std::int64_t> saveBuff(TaskInfo& t, std::string& payload) {
  // A result of 0 is a success with nothing written and the payload left as it was; the same holds
  // for the returns of 0 below.
  if (u.spoolpath.empty()) return 0;
  xp::TPubInfo info;
  {
    std::shared_lock lk(xmTiMutex);
    info.TaskName = t.TaskName;
    info.PubType = t.Publisher;
    info.PubPgm = t.PublishPgm;
    info.PubParm = t.PublishParm;
  }
  info.Tid = getTaskNumber(t);
  {
    auto lk = t.lockRun();
    info.Pid = t.collectorPid;
  }
  const std::string& name = info.TaskName;
  const std::int64_t tid = info.Tid;

  if (payload.empty()) {
    lgd("saveBuffZeroLenPayload", "tid", tid, "name", name);
    return 0;
  }
  if (auto p = parsePubParm(t); !p) {
    // Debug only, as parsePubParm has already logged the error and counted it.
    lgd("saveBuffInvalidPublishArgs", "tid", tid, "name", name, "error", p.error().text());
    return 0;
  }
  std::string payloadType;
  {
    auto lk = t.lockRun();
    payloadType = t.pubParm.PayloadType;
  }
  // Every value the sweeper can republish gets a pair of its own, so one
  // bad value costs only itself.
  const std::vector<std::string> values = spoolableValues(payload, payloadType, tid, name);
  if (values.empty()) return 0;
  // The task name becomes part of a file name, so it is checked before the disk is touched.
  if (auto ok = checkStateName(name); !ok) {
    lgw("taskPayloadBufferSaveCreateFailure", "tid", tid, "name", name, "error", ok.error().text());
    return ok.error();
  }

  const std::string dir = spoolPayloadDir();
  struct stat st {};
  // A failure to make the directory is only logged, since opening the first file in it then fails
  // and that error is returned.
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto made = makeDirs(dir); !made) lgd("spoolPathCreationFailed", "file", dir, "error", made.error().text());
    else lgd("spoolPathCreated", "file", dir);
  }

  const std::string stem = core::Join(dir, spoolBaseName(name, tid, info.Pid));
  // Encoded once: it describes the run and not the value, so the pairs of a run share the same
  // record.
  const std::string state = xp::EncodePubInfo(info);
  std::int64_t count = 0;
  for (std::size_t k = 1; k <= values.size(); ++k) {
    const std::string base = spoolPairName(stem, k);
    const std::string payloadFile = base + ".json";
    const std::string stateFile = base + ".gob";
    lgd("taskPayloadFile", "tid", tid, "name", name, "fn", payloadFile);

    // The pairs written so far are whole and stay; the payload is kept.
    if (auto f = writeFile(stateFile, state)) {
      if (f->step == WriteFailure::kOpen) lgd("taskPayloadStateCreateFailure", "file", stateFile, "error", f->err.text());
      else if (f->step == WriteFailure::kClose) lgw("taskPayloadStateCloseFailure", "tid", tid, "name", name, "error", f->err.text());
      else lgd("taskPayloadStateEncodeFailure", "file", stateFile, "error", f->err.text());
      return f->err;
    }
    const std::string& value = values[k - 1];
    // The state file already has its final name here, so it must be removed separately; writeFile
    // only cleans up its own temporary file.
    if (auto f = writeFile(payloadFile, value)) {
      if (f->step == WriteFailure::kClose) lgw("taskPayloadBufferCloseFailure", "tid", tid, "name", name, "error", f->err.text());
      else lgw("taskPayloadBufferSaveCreateFailure", "tid", tid, "name", name, "error", f->err.text());
      ::unlink(stateFile.c_str());
      return f->err;
    }
    count += static_cast<std::int64_t>(value.size());
  }
  // One sync covers the renames of the whole loop and comes before the payload in memory is given
  // up, refused values included.
  syncDir(dir);
  payload.clear();
  return count;
}

core::Result<std::int64_t> spoolPayload(TaskInfo& t, std::string& payload) {
  auto r = saveBuff(t, payload);
  std::string name;
  {
    std::shared_lock lk(xmTiMutex);
    name = t.TaskName;
  }
  const std::int64_t tid = getTaskNumber(t);
  if (!r) lgw("taskPayloadBufferSaveFailure", "tid", tid, "name", name, "error", r.error().text());
  else lgi(8, "taskPayloadBufferSaved", "tid", tid, "name", name, "sb", *r);
  return r;
}

}  // namespace xm
