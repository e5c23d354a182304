#include "xm/store/xmstate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "xm/store/xmcbor.h"
#include "common/core/file.h"
#include "xm/store/xmfile.h"
#include "common/core/error.h"
#include "common/core/path.h"
#include "common/core/timefmt.h"
#include "xm/log/xmlogr.h"
#include "xm/options/xmoptions.h"
#include "xm/model/xmstatus.h"
#include "xm/model/xmtasktext.h"
#include "xm/options/xmversion.h"

namespace xm {

namespace {

using nlohmann::json;

constexpr std::string_view kBaseFile = "base.state.gob";
constexpr std::string_view kStampLayout = "2006-01-02T15:04:05.999999999Z07:00";

std::string errnoText(const std::error_code& ec) { return ec.message(); }

// State records are small (a few hundred bytes) and two levels deep; a file
// beyond these bounds is no record of ours.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;
constexpr int kMaxRecordDepth = 8;

// Writes the record under a temporary name and renames it over the file; a
// link at the file's name is replaced, never followed.
core::Result<void> writeRecord(const std::string& file, const json& rec) {
  std::string bytes;
  json::to_cbor(rec, bytes);
  return WriteFileReplacing(file, bytes, {.mode = 0644, .followLinks = false, .keepAttributes = false});
}

// The record of a file's bytes: the first CBOR item, a map.
core::Result<json> parseRecord(std::string_view bytes) {
  if (bytes.empty()) return core::Error::New("empty state record");
  auto rec = ReadCbor(bytes, kMaxRecordDepth);
  if (!rec) return rec.error();
  if (!rec->is_object()) return core::Error::New("state record is not a record");
  return rec;
}

// The first record of the file; what follows it is ignored (files written
// in place by earlier versions may hold the rest of a longer record). Only a
// regular file is read, and a link at its name is refused.
core::Result<json> readRecord(const std::string& file) {
  auto read = core::ReadRegularFile(file, kMaxRecordBytes, O_NOFOLLOW);
  if (!read) return read.error();
  auto rec = parseRecord(*read);
  if (!rec) return core::Error::Context("read " + file, rec.error());
  return rec;
}

// Typed member reads of a record: a missing member keeps the value, a member
// of another type is an error.
template <typename T>
core::Result<void> take(const json& obj, std::string_view name, T& out) {
  auto it = obj.find(name);
  if (it == obj.end()) return core::Ok();
  const json& v = *it;
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return core::Error::New("state field " + std::string(name) + " is not a flag");
    out = v.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return core::Error::New("state field " + std::string(name) + " is not a text");
    out = v.get<std::string>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!v.is_number()) return core::Error::New("state field " + std::string(name) + " is not a number");
    out = v.get<double>();
  } else {
    if (!v.is_number_integer() ||
        (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
      return core::Error::New("state field " + std::string(name) + " is not a 64-bit integer");
    out = v.get<std::int64_t>();
  }
  return core::Ok();
}

struct TaskSnapshot {
  std::string name;
  std::string status;
  bool nonPersistent = false;
  TTaskStats stats;
};

json taskRecord(const TaskSnapshot& s) {
  const TTaskStats& c = s.stats;
  json state = json::object({{"TaskStatus", s.status}, {"NonPersistent", s.nonPersistent}});
  json stats = json::object({
      {"ErrorCount", c.ErrorCount},       {"StdErrCount", c.StdErrCount},
      {"PubErrors", c.PubErrors},         {"PubSuccesses", c.PubSuccesses},
      {"TimeOuts", c.TimeOuts},           {"TotalTimeOuts", c.TotalTimeOuts},
      {"MsgVolume", c.MsgVolume},         {"TotalVolume", c.TotalVolume},
      {"AvgVolume", c.AvgVolume},         {"SystemTime", c.SystemTime},
      {"UserTime", c.UserTime},           {"PubTime", static_cast<std::int64_t>(c.PubTime.count())},
      {"Execs", c.Execs},                 {"TotalExecs", c.TotalExecs},
      {"TotalSysTime", c.TotalSysTime},   {"TotalUserTime", c.TotalUserTime},
      {"AvgSysTime", c.AvgSysTime},       {"AvgUserTime", c.AvgUserTime},
      {"MaxSysTime", c.MaxSysTime},       {"MaxUserTime", c.MaxUserTime},
      {"MinSysTime", c.MinSysTime},       {"MinUserTime", c.MinUserTime},
  });
  return json::object({{"TTaskState", state}, {"TTaskStats", stats}});
}

// Reads a task record into the values; nothing is assigned on error.
core::Result<void> readTaskRecord(const json& rec, std::string& status, bool& nonPersistent, TTaskStats& c) {
  if (auto it = rec.find("TTaskState"); it != rec.end()) {
    if (!it->is_object()) return core::Error::New("state field TTaskState is not a record");
    if (auto r = take(*it, "TaskStatus", status); !r) return r;
    if (auto r = take(*it, "NonPersistent", nonPersistent); !r) return r;
  }
  auto it = rec.find("TTaskStats");
  if (it == rec.end()) return core::Ok();
  if (!it->is_object()) return core::Error::New("state field TTaskStats is not a record");
  const json& s = *it;
  std::int64_t pubTime = c.PubTime.count();
  for (auto r : {take(s, "ErrorCount", c.ErrorCount), take(s, "StdErrCount", c.StdErrCount),
                 take(s, "PubErrors", c.PubErrors), take(s, "PubSuccesses", c.PubSuccesses),
                 take(s, "TimeOuts", c.TimeOuts), take(s, "TotalTimeOuts", c.TotalTimeOuts),
                 take(s, "MsgVolume", c.MsgVolume), take(s, "TotalVolume", c.TotalVolume),
                 take(s, "AvgVolume", c.AvgVolume), take(s, "SystemTime", c.SystemTime),
                 take(s, "UserTime", c.UserTime), take(s, "PubTime", pubTime), take(s, "Execs", c.Execs),
                 take(s, "TotalExecs", c.TotalExecs), take(s, "TotalSysTime", c.TotalSysTime),
                 take(s, "TotalUserTime", c.TotalUserTime), take(s, "AvgSysTime", c.AvgSysTime),
                 take(s, "AvgUserTime", c.AvgUserTime), take(s, "MaxSysTime", c.MaxSysTime),
                 take(s, "MaxUserTime", c.MaxUserTime), take(s, "MinSysTime", c.MinSysTime),
                 take(s, "MinUserTime", c.MinUserTime)}) {
    if (!r) return r;
  }
  c.PubTime = core::Duration(pubTime);
  return core::Ok();
}

// Reads the base record's fields into b; b may be changed in part on error.
core::Result<void> readBaseRecord(const json& rec, TXmBase& b) {
  std::string stamp;
  auto r = take(rec, "NextTaskNumber", b.NextTaskNumber);
  if (r) r = take(rec, "NumCPU", b.NumCPU);
  if (r) r = take(rec, "TimeStamp", stamp);
  if (!r || stamp.empty()) return r;
  auto t = core::ParseTime(kStampLayout, stamp);
  if (!t) return t.error();
  // The clock counts nanoseconds in 64 bits: about the years 1678 to 2261. A
  // stamp outside them is refused rather than clamped.
  constexpr std::int64_t kLimit = INT64_MAX / 1'000'000'000;
  if (t->Unix() <= -kLimit || t->Unix() >= kLimit)
    return core::Error::New("state field TimeStamp " + stamp + " is out of range");
  b.TimeStamp = Instant(std::chrono::duration_cast<Instant::duration>(std::chrono::nanoseconds(t->UnixNano())));
  return core::Ok();
}

std::string taskStateFile(std::string_view taskName) {
  return core::Join(stateDir(), std::string(taskName) + ".gob");
}

// The agent name as a path element, or the error that refuses it.
core::Result<std::string> agentName() {
  std::string name = u.name.empty() ? std::string(kProgramName) : u.name;
  if (auto r = checkStateName(name); !r) return r.error();
  return name;
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string stateAgentDir() {
  return core::Join(u.spoolpath, u.name.empty() ? std::string(kProgramName) : u.name);
}

std::string stateDir() { return core::Join(stateAgentDir(), "state"); }

core::Result<void> checkStateName(std::string_view name) { return checkPathName(name); }

void cleanState(Txmanager&) {
  if (u.spoolpath.empty()) return;
  // Only the state goes: the agent directory also holds spooled payloads
  // that are not published yet.
  std::string dir = stateDir();
  lgi(3, "spoolPathCleanRequest", "file", dir);
  if (auto name = agentName(); !name) {
    lge("spoolPathCleanFailed", "file", dir, "error", name.error().text());
    return;
  }
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) {
    lgi(3, "spoolPathNotExistNotCleaned", "file", dir);
    return;
  }
  std::filesystem::remove_all(dir, ec);
  if (ec) {
    lge("spoolPathCleanFailed", "file", dir, "error", core::Error::New("remove " + dir + ": " + errnoText(ec)).text());
    return;
  }
  lgi(3, "spoolPathCleaned", "file", dir);
}

void reloadTaskState(TaskInfo& t, const std::string& file) {
  auto rec = readRecord(file);
  std::string status;
  bool nonPersistent;
  TTaskStats stats;
  {
    std::shared_lock<TaskLock> lk(xmTiMutex);
    status = t.TaskStatus;
    nonPersistent = t.NonPersistent;
    unlockAndYield(lk);
  }
  {
    auto lk = t.lockRun();
    stats = t;
  }
  core::Result<void> r = rec ? readTaskRecord(*rec, status, nonPersistent, stats) : core::Result<void>(rec.error());
  if (!r) {
    lgd("taskStateLoadFailure", "file", file, "error", r.error().text());
    return;
  }
  {
    std::unique_lock<TaskLock> lk(xmTiMutex);
    t.TaskStatus = status;
    t.NonPersistent = nonPersistent;
    unlockAndYield(lk);
  }
  {
    auto lk = t.lockRun();
    static_cast<TTaskStats&>(t) = stats;
  }
  t.zeroTaskStats();
}

void reloadState(Txmanager& m) {
  if (u.spoolpath.empty()) return;
  if (auto name = agentName(); !name) {
    lge("taskBaseStateLoadFailure", "file", stateDir(), "error", name.error().text());
    return;
  }
  std::string dir = stateDir();
  if (!isDir(dir)) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      lgd("spoolPathCreationFailed", "file", dir, "error", "mkdir " + dir + ": " + errnoText(ec));
    } else {
      ::chmod(dir.c_str(), 0755);
      lgd("spoolPathCreated", "file", dir);
    }
    return;
  }
  std::string base = core::Join(dir, kBaseFile);
  auto rec = readRecord(base);
  TXmBase b;
  {
    std::shared_lock<TaskLock> lk(xmTiMutex);
    b = m;
    unlockAndYield(lk);
  }
  core::Result<void> r = rec ? readBaseRecord(*rec, b) : core::Result<void>(rec.error());
  if (!r) {
    lgd("taskBaseStateLoadFailure", "file", base, "error", r.error().text());
    return;
  }
  {
    std::unique_lock<TaskLock> lk(xmTiMutex);
    m.TimeStamp = b.TimeStamp;
    m.NextTaskNumber = b.NextTaskNumber;
    m.NumCPU = b.NumCPU;
    unlockAndYield(lk);
  }
  for (std::size_t i = 0; i < m.Tasks.size(); ++i) {
    TaskInfo& t = m.Tasks[i];
    if (auto ok = checkStateName(t.TaskName); !ok) {
      lge("taskStateLoadFailure", "file", t.TaskName, "error", ok.error().text());
      continue;
    }
    reloadTaskState(t, taskStateFile(t.TaskName));
  }
}

namespace {

TaskSnapshot snapshotOf(const TaskInfo& t) {
  TaskSnapshot s;
  s.name = t.TaskName;
  {
    std::shared_lock<TaskLock> lk(xmTiMutex);
    s.status = t.TaskStatus;
    s.nonPersistent = t.NonPersistent;
    unlockAndYield(lk);
  }
  auto lk = t.lockRun();
  s.stats = t;
  return s;
}

void saveSnapshot(const TaskSnapshot& s, const std::string& file) {
  if (auto r = writeRecord(file, taskRecord(s)); !r)
    lgd("taskStateSaveFailure", "file", file, "error", r.error().text());
}

}  // namespace

core::Result<void> checkStateRecord(std::string_view bytes) {
  auto rec = parseRecord(bytes);
  if (!rec) return rec.error();
  TXmBase b;
  auto base = readBaseRecord(*rec, b);
  std::string status;
  bool nonPersistent = false;
  TTaskStats stats;
  auto task = readTaskRecord(*rec, status, nonPersistent, stats);
  return !base ? base : task;
}

void saveTaskState(const TaskInfo& t, const std::string& file) { saveSnapshot(snapshotOf(t), file); }

void saveState(Txmanager& m) {
  if (u.spoolpath.empty()) return;
  std::string dir = stateDir();
  std::string base = core::Join(dir, kBaseFile);
  if (auto name = agentName(); !name) {
    lge("taskBaseStateSaveFailure", "file", base, "error", name.error().text());
    return;
  }
  // One snapshot of the base record, the statuses and the flags under the
  // write side, so that what is saved belongs to one moment; the counters
  // are read under each task's own lock afterwards.
  TXmBase b;
  std::vector<TaskSnapshot> tasks;
  {
    std::unique_lock<TaskLock> lk(xmTiMutex);
    b.TimeStamp = m.TimeStamp;
    b.NextTaskNumber = m.NextTaskNumber;
    std::size_t n = m.Tasks.size();
    tasks.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const TaskInfo& t = m.Tasks[i];
      tasks[i].name = t.TaskName;
      tasks[i].status = t.TaskStatus;
      tasks[i].nonPersistent = t.NonPersistent;
    }
    unlockAndYield(lk);
  }
  b.NumCPU = m.runtimeStats().numCPU;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    auto lk = m.Tasks[i].lockRun();
    tasks[i].stats = m.Tasks[i];
  }

  core::Time stamp = core::Time::FromUnixNano(
      std::chrono::duration_cast<std::chrono::nanoseconds>(b.TimeStamp.time_since_epoch()).count());
  json rec = json::object({{"TimeStamp", stamp.UTC().Format(kStampLayout)},
                           {"NextTaskNumber", b.NextTaskNumber},
                           {"NumCPU", b.NumCPU}});
  // A first run on a new spool path made only the spool root at load; the
  // state directory is made here so that run's state is not lost.
  if (!isDir(dir)) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec) ::chmod(dir.c_str(), 0755);
  }
  if (auto r = writeRecord(base, rec); !r) {
    lgd("taskBaseStateSaveFailure", "file", base, "error", r.error().text());
    return;
  }
  for (const TaskSnapshot& s : tasks) {
    if (auto ok = checkStateName(s.name); !ok) {
      lge("taskStateSaveFailure", "file", s.name, "error", ok.error().text());
      continue;
    }
    saveSnapshot(s, taskStateFile(s.name));
  }
}

}  // namespace xm
