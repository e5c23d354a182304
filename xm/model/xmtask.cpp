/*
 * Converts task attributes to and from text and implements copying, defaulting, editing and
 * listing of the task record. The kAttrs table pairs each attribute name with a getter and a
 * setter; setTaskAttrib finds the row through findTaskAttr and runs its setter. Attribute edits
 * hold the write side of xmTiMutex, while the copy operations and zeroTaskStats take the record's
 * own runMu_. setMissingDefaults takes neither lock, so the caller must see to it that no other
 * thread is using the record.
 */
#include "xm/model/xmtask.h"

#include <array>

#include <fmt/format.h>

#include "xm/options/xmoptions.h"
#include "xm/model/xmstatus.h"
#include "xm/model/xmtasktext.h"

namespace xm {

namespace {

// Removes inner spaces too, so "per iodic" becomes "periodic"; tabs are kept.
void removeBlanks(std::string& s) { std::erase(s, ' '); }

// Version is written only after the whole parse succeeded, so an error leaves the earlier value. A
// number too large for 64 bits, such as 9223372036854775808, gets its own message.
core::Result<void> parseVersion(TaskInfoEx& t, std::string_view v) {
  std::int64_t n = 0;
  if (std::errc ec = parseDecimal(v, n); ec != std::errc()) {
    if (ec == std::errc::result_out_of_range)
      return core::Error::New(fmt::format("version \"{}\": value out of range", v));
    return core::Error::New(fmt::format("version \"{}\": invalid decimal integer", v));
  }
  t.Version = n;
  return core::Ok();
}

// Accessors of the text attributes.
template <std::string TaskInfoEx::*F>
std::string getText(const TaskInfoEx& t) {
  return t.*F;
}
// With the member as a template parameter, each instance is an ordinary function whose address
// fits the table's function pointers.
template <std::string TaskInfoEx::*F>
core::Result<void> setText(TaskInfoEx& t, std::string_view v) {
  t.*F = std::string(v);
  return core::Ok();
}

using K = TaskAttr::Kind;

// The row order is the stored order. The size is written out: a row removed without lowering 17
// still compiles and leaves a last entry with null functions, so change both together. The two
// names of a row can differ, as "command" and CollectorPgm do. The lambdas capture nothing, which
// lets them convert to function pointers.
const std::array<TaskAttr, 17> kAttrs{{
    {"version", "Version", K::Integer, false,
     [](const TaskInfoEx& t) { return std::to_string(t.Version); }, parseVersion},
    {"taskName", "TaskName", K::Text, false, getText<&TaskInfoEx::TaskName>, setText<&TaskInfoEx::TaskName>},
    {"description", "Description", K::Text, true, getText<&TaskInfoEx::Description>,
     setText<&TaskInfoEx::Description>},
    {"hostType", "HostType", K::Text, true, getText<&TaskInfoEx::HostType>, setText<&TaskInfoEx::HostType>},
    {"runType", "TaskRunType", K::Text, true, getText<&TaskInfoEx::TaskRunType>,
     setText<&TaskInfoEx::TaskRunType>},
    {"frequency", "ExeFreq", K::Time, false, [](const TaskInfoEx& t) { return t.ExeFreq.String(); },
     [](TaskInfoEx& t, std::string_view v) { return t.ExeFreq.ParseString(v); }},
    {"workingDir", "WorkingDir", K::Text, true, getText<&TaskInfoEx::WorkingDir>,
     setText<&TaskInfoEx::WorkingDir>},
    {"environment", "Environment", K::Text, true, getText<&TaskInfoEx::Environment>,
     setText<&TaskInfoEx::Environment>},
    {"maxRunTime", "MaxRunTime", K::Duration, false, [](const TaskInfoEx& t) { return t.MaxRunTime.String(); },
     [](TaskInfoEx& t, std::string_view v) { return t.MaxRunTime.ParseString(v); }},
    {"timeOutAction", "TimeOutAction", K::Text, true, getText<&TaskInfoEx::TimeOutAction>,
     setText<&TaskInfoEx::TimeOutAction>},
    {"errorAction", "ErrorAction", K::Text, true, getText<&TaskInfoEx::ErrorAction>,
     setText<&TaskInfoEx::ErrorAction>},
    {"command", "CollectorPgm", K::Text, false, getText<&TaskInfoEx::CollectorPgm>,
     setText<&TaskInfoEx::CollectorPgm>},
    {"commandArgs", "CollectorParm", K::Text, true, getText<&TaskInfoEx::CollectorParm>,
     setText<&TaskInfoEx::CollectorParm>},
    {"commandType", "CollectorType", K::Text, true, getText<&TaskInfoEx::CollectorType>,
     setText<&TaskInfoEx::CollectorType>},
    {"publisherType", "Publisher", K::Text, true, getText<&TaskInfoEx::Publisher>,
     setText<&TaskInfoEx::Publisher>},
    {"publisherCommand", "PublishPgm", K::Text, true, getText<&TaskInfoEx::PublishPgm>,
     setText<&TaskInfoEx::PublishPgm>},
    {"publisherArgs", "PublishParm", K::Text, true, getText<&TaskInfoEx::PublishParm>,
     setText<&TaskInfoEx::PublishParm>},
}};

}  // namespace

std::span<const TaskAttr> taskAttributes() { return kAttrs; }

// The result points into the constant table, so it stays valid for the life of the program.
const TaskAttr* findTaskAttr(std::string_view name) {
  for (const TaskAttr& a : kAttrs)
    if (a.name == name) return &a;
  return nullptr;
}

// The hyphen is part of the prefix: "zol-x" gives "zol", but plain "zol" gives "ext", as does an
// empty name.
std::string defaultCollectorType(std::string_view pgm) {
  if (pgm.starts_with("@")) return "int";
  if (pgm.starts_with("zol-") || pgm.starts_with("kiv-")) return "zol";
  return "ext";
}

// The attributes are copied before the lock is taken, since runMu_ doesn't guard them. The new
// record gets a mutex and a runEnv of its own.
TaskInfo::TaskInfo(const TaskInfo& o) : TaskInfoEx(o) {
  std::lock_guard<std::mutex> lk(o.runMu_);
  copyRunState(o);
}

// The self-assignment test is needed because both locks would then be the same mutex. scoped_lock
// takes the two without risk of deadlock when another thread assigns in the opposite direction.
TaskInfo& TaskInfo::operator=(const TaskInfo& o) {
  if (this == &o) return *this;
  std::scoped_lock lk(runMu_, o.runMu_);
  static_cast<TaskInfoEx&>(*this) = o;
  copyRunState(o);
  return *this;
}

// The order array must match the index order of lastOutRun: output kept in lastPubOut stamps
// lastOutRun[2] with the start time of the current run.
void TaskInfo::keepLastOutput(std::string TaskInfo::*which, std::string text) {
  std::string TaskInfo::*const order[4] = {&TaskInfo::lastCmdOut, &TaskInfo::lastCmdErr, &TaskInfo::lastPubOut,
                                            &TaskInfo::lastPubErr};
  for (int i = 0; i < 4; ++i)
    if (order[i] == which) lastOutRun[i] = taskStartTime;
  this->*which = std::move(text);
}

// The first assignment covers status, counters and last outputs. Fields declared in TaskInfo
// itself are listed by hand, so a new one is not copied until it is added here; runEnv is left out
// on purpose.
void TaskInfo::copyRunState(const TaskInfo& o) {
  static_cast<TTaskTmp&>(*this) = o;
  pubParm = o.pubParm;
  workingDirUsed = o.workingDirUsed;
  canSleepChan = o.canSleepChan;
  lastCommandStartTime = o.lastCommandStartTime;
  lastPublishEndTime = o.lastPublishEndTime;
}

// Order matters here. The description is built from the program and arguments as given, and the
// publisher type is derived before the publisher program is tested. Version becomes 1 whatever it
// was before.
void TaskInfo::setMissingDefaults() {
  Version = 1;
  if (Description.empty())
    Description = "Task " + TaskName + " runs program " + CollectorPgm + " " + CollectorParm;
  removeBlanks(HostType);
  if (HostType.empty()) HostType = std::string(CurOS);
  removeBlanks(TaskRunType);
  if (TaskRunType.empty()) TaskRunType = "periodic";
  removeBlanks(CollectorType);
  if (CollectorType.empty()) CollectorType = defaultCollectorType(CollectorPgm);
  removeBlanks(TimeOutAction);
  if (TimeOutAction.empty()) TimeOutAction = "cancel";
  removeBlanks(ErrorAction);
  if (ErrorAction.empty()) ErrorAction = "cancel";
  removeBlanks(Publisher);
  // The first matching option decides, so arguments with both -exchange and -url give "amqp".
  if (Publisher.empty()) {
    if (PublishParm.empty()) Publisher = "none";
    else if (PublishParm.find("-exchange") != std::string::npos) Publisher = "amqp";
    else if (PublishParm.find("-url") != std::string::npos) Publisher = "http";
    else if (PublishParm.find("-file") != std::string::npos) Publisher = PublishPgm == "kiv-outlog" ? "olog" : "file";
  }
  removeBlanks(PublishPgm);
  // Without a publisher program nothing can be published, so this overrides the type found above:
  // arguments with -url first give "http", then end as "none" with the arguments cleared.
  if (PublishPgm.empty()) {
    Publisher = "none";
    PublishParm.clear();
  }
  removeBlanks(TaskStatus);
  if (TaskStatus.empty()) TaskStatus = std::string(kStopped);
}

core::Result<void> TaskInfo::setTaskAttrib(std::string_view name, std::string_view value) {
  const TaskAttr* a = name == "taskName" ? nullptr : findTaskAttr(name);
  if (a == nullptr) return core::Error::New("Invalid task attribute: " + std::string(name));
  // Only the setter needs the lock; the lookup above reads a constant table.
  std::unique_lock<TaskLock> lk(xmTiMutex);
  auto r = a->set(*this, value);
  unlockAndYield(lk);
  return r;
}

// The record is passed by value, so any copying is done before xmTiMutex is taken and the locked
// part mostly moves strings. Status, counters and run state are not touched.
void TaskInfo::updateTask(TaskInfo e) {
  std::unique_lock<TaskLock> lk(xmTiMutex);
  Description = std::move(e.Description);
  HostType = std::move(e.HostType);
  TaskRunType = std::move(e.TaskRunType);
  ExeFreq = e.ExeFreq;
  WorkingDir = std::move(e.WorkingDir);
  Environment = std::move(e.Environment);
  MaxRunTime = e.MaxRunTime;
  TimeOutAction = std::move(e.TimeOutAction);
  ErrorAction = std::move(e.ErrorAction);
  CollectorPgm = std::move(e.CollectorPgm);
  CollectorParm = std::move(e.CollectorParm);
  CollectorType = std::move(e.CollectorType);
  Publisher = std::move(e.Publisher);
  PublishPgm = std::move(e.PublishPgm);
  PublishParm = std::move(e.PublishParm);
  unlockAndYield(lk);
}

// Starts from a zeroed set and carries over only the fields named here, so a newly added counter
// is reset unless it is listed. With TimeOuts 2, TotalTimeOuts 9 and Execs 5, the result is 0, 9
// and 5.
void TaskInfo::zeroTaskStats() {
  std::lock_guard<std::mutex> lk(runMu_);
  TTaskStats& s = *this;
  TTaskStats kept;
  kept.TotalTimeOuts = s.TotalTimeOuts;
  kept.TotalVolume = s.TotalVolume;
  kept.tone = s.tone;
  kept.TotalExecs = s.TotalExecs;
  // The run count says whether a "start_time" task has run: it waits for
  // its time of day after a restart too.
  kept.Execs = s.Execs;
  kept.TotalSysTime = s.TotalSysTime;
  kept.TotalUserTime = s.TotalUserTime;
  s = kept;
}

// An environment text that doesn't parse is treated like one without the entry, so the caller
// can't tell the two apart.
std::string TaskInfo::getNextTaskName() const {
  if (Environment.empty()) return "";
  auto env = parseEnvStr(Environment);
  if (!env) return "";
  auto it = env->find("next_task");
  return it == env->end() ? "" : it->second;
}

// The short form returns early, so the record's address is printed only when both verbose and
// debug are set.
void TaskInfo::printTask(std::ostream& out) const {
  if (!u.verbose) {
    out << "Task name: " << TaskName << " \n"
        << "  Freq.........: " << ExeFreq.String() << " \n"
        << "  Description..: " << Description << " \n";
    return;
  }
  out << "Task name: " << TaskName << " \n";
  if (u.debug) out << fmt::format("  Address.............: {} \n", static_cast<const void*>(this));
  out << "  Configuration:\n"
      << "    Task description..: " << Description << " \n"
      << "    Required host type: " << HostType << " \n"
      << "    Run type..........: " << TaskRunType << " \n"
      << "    Command:\n"
      << "      Type............: " << CollectorType << " \n"
      << "      Name............: " << CollectorPgm << " \n"
      << "      Args............: " << CollectorParm << " \n"
      << "    Publisher command:\n"
      << "      Type............: " << Publisher << " \n"
      << "      Name............: " << PublishPgm << " \n"
      << "      Args............: " << PublishParm << " \n"
      << "    Frequency (s).....: " << ExeFreq.String() << " \n"
      << "    Maximum run time..: " << MaxRunTime.String() << " \n"
      << "    Time out action...: " << TimeOutAction << " \n"
      << "  Current Status......: " << getTaskStatus(*this) << " \n";
}

}  // namespace xm
